<?php
// "/results": the list lives at "/results/".
declare(strict_types=1);

namespace Results\Pages;

use Results\Request;
use Results\Response;
use Results\Settings;

function toList(Request $request, Settings $settings): Response
{
    return new Response(301, [['Location', '/results/']]);
}
