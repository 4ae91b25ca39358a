<?php
// "/results/<id>/log": the stored log, byte for byte, as a download.
declare(strict_types=1);

namespace Results\Pages;

use Results\Database;
use Results\Html;
use Results\Query;
use Results\Request;
use Results\Settings;

function testLog(Request $request, Settings $settings): void
{
    $id = (int)$request->params[0];
    $log = Query::log(Database::open($settings), $id);
    if ($log === null) {
        Html::error(404, 'No such test.');
        return;
    }
    Html::securityHeaders();
    header('Content-Type: application/octet-stream');
    header('Content-Disposition: attachment; filename="test-' . $id . '.log"');
    header('Content-Length: ' . strlen($log));
    echo $log;
}
