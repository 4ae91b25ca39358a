<?php
// "/results/<id>/log": the stored log, byte for byte, as a download.
declare(strict_types=1);

namespace Results\Pages;

use Results\Database;
use Results\Html;
use Results\Query;
use Results\Request;
use Results\Response;
use Results\Settings;

function testLog(Request $request, Settings $settings): Response
{
    $id = (int)$request->params[0];
    $log = Database::run($settings, fn ($pdo) => Query::log($pdo, $id));
    if ($log === null) {
        return Html::error(404, 'No such test.');
    }
    return new Response(200, array_merge(Html::securityHeaders(), [
        ['Content-Type', 'application/octet-stream'],
        ['Content-Disposition', 'attachment; filename="test-' . $id . '.log"'],
        ['Content-Length', (string)strlen($log)],
    ]), $log);
}
