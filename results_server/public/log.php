<?php
// "/results/<id>/log": the stored log, byte for byte, as a download.
declare(strict_types=1);

require __DIR__ . '/../lib/service.php';

use Results\Database;
use Results\Html;
use Results\Query;
use Results\Service;
use Results\Settings;

Service::page(function (Settings $settings): void {
    $id = Service::pathId();
    $log = $id === null ? null : Query::log(Database::open($settings), $id);
    if ($log === null) {
        Html::error(404, 'No such test.');
        return;
    }
    Html::securityHeaders();
    header('Content-Type: application/octet-stream');
    header('Content-Disposition: attachment; filename="test-' . $id . '.log"');
    header('Content-Length: ' . strlen($log));
    echo $log;
});
