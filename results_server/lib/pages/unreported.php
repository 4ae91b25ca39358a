<?php
// "/results/unreported": the streams the test servers sent whose upload
// never arrived (no test matched, ended over unreported_after_seconds
// ago), newest first: the customers whose result was lost on its way.
// Filtered by the client's address and the day the stream started.
declare(strict_types=1);

namespace Results\Pages;

use Results\Database;
use Results\Html;
use Results\Query;
use Results\Request;
use Results\Response;
use Results\Settings;

function unreported(Request $request, Settings $settings): Response
{
    $query = Query::fromRequest($request->query);
    $before = gmdate('Y-m-d\TH:i:s', time() - $settings->unreportedAfterSeconds()) . '.000000Z';
    [$streams, $more] = Database::run($settings, fn ($pdo) => $query->unreported($pdo, $before));
    return Html::page('Streams never reported', 'unreported', ['query' => $query, 'streams' => $streams,
        'more' => $more, 'after' => $settings->unreportedAfterSeconds(), 'servers' => $settings->testServers() !== []]);
}
