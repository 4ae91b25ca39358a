<?php
// "/results": the list lives at "/results/".
declare(strict_types=1);

namespace Results\Pages;

use Results\Request;
use Results\Settings;

function toList(Request $request, Settings $settings): void
{
    http_response_code(301);
    header('Location: /results/');
}
