<?php
// "/results/": the stored tests, newest first, a page at a time, filtered
// by client address and date range.
declare(strict_types=1);

namespace Results\Pages;

use Results\Database;
use Results\Html;
use Results\Query;
use Results\Request;
use Results\Settings;

function testList(Request $request, Settings $settings): void
{
    $query = Query::fromRequest($request->query);
    [$tests, $more] = $query->page(Database::open($settings));
    Html::page('Line test results', 'list', ['query' => $query, 'tests' => $tests, 'more' => $more]);
}
