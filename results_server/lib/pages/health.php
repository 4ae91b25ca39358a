<?php
// "/healthz": for balancers; no login. 200 once the settings are read and
// the store answers, 503 otherwise (the reason goes to the error log, not
// to the client).
declare(strict_types=1);

namespace Results\Pages;

use Results\App;
use Results\Database;
use Results\Request;
use Results\Settings;

function health(Request $request, Settings $settings): void
{
    try {
        Database::open($settings)->query('SELECT 1')->fetchAll();
    } catch (\Throwable $e) {
        error_log('results: health check: store unavailable: ' . $e->getMessage());
        App::plain(503, 'store unavailable');
        return;
    }
    App::plain(200, 'ok');
}
