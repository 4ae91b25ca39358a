<?php
// "/healthz": for balancers; no login.
declare(strict_types=1);

namespace Results\Pages;

use Results\App;
use Results\Request;
use Results\Settings;

function health(Request $request, Settings $settings): void
{
    App::plain(200, 'ok');
}
