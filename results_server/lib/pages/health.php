<?php
// "/healthz": for balancers; no login. 200 once the settings are read and
// the store answers (after a database restart, once it is back), 503
// otherwise (the reason goes to the error log, not to the client).
declare(strict_types=1);

namespace Results\Pages;

use Results\Database;
use Results\Request;
use Results\Response;
use Results\Settings;
use Results\StoreUnavailable;

function health(Request $request, Settings $settings): Response
{
    try {
        Database::run($settings, fn ($pdo) => $pdo->query('SELECT 1')->fetchAll(), 2.0);
    } catch (StoreUnavailable | \PDOException $e) {
        throw new StoreUnavailable('health check: ' . $e->getMessage(), 0, $e);
    }
    return Response::text(200, 'ok');
}
