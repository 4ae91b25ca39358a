<?php
// "/results/": the stored tests, newest first, a page at a time, filtered
// by client address and date range.
declare(strict_types=1);

namespace Results\Pages;

use Results\Database;
use Results\Html;
use Results\Query;
use Results\Request;
use Results\Response;
use Results\Settings;

function testList(Request $request, Settings $settings): Response
{
    $query = Query::fromRequest($request->query);
    [$tests, $more] = Database::run($settings, fn ($pdo) => $query->page($pdo));
    return Html::page('Line test results', 'list', ['query' => $query, 'tests' => $tests, 'more' => $more]);
}
