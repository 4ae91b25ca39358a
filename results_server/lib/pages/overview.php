<?php
// "/results/overview": per day of a range (the list's filters; the last
// 30 days by default), the tests, their median and 10th percentile rate
// and the share that lost datagrams, as charts and a table; with test
// servers configured also the verified tests, the unverified uploads, the
// streams that never reported and received ÷ sent.
declare(strict_types=1);

namespace Results\Pages;

use Results\Chart;
use Results\Database;
use Results\Html;
use Results\Overview;
use Results\Query;
use Results\Request;
use Results\Response;
use Results\Settings;

function overview(Request $request, Settings $settings): Response
{
    $asked = Query::fromRequest($request->query);
    $query = $asked->daysRange(time());
    $before = gmdate('Y-m-d\TH:i:s', time() - $settings->unreportedAfterSeconds()) . '.000000Z';
    $days = Database::run($settings, fn ($pdo) => Overview::days($pdo, $query, $before));
    $dayNames = array_column($days, 'day');
    $mbit = fn (float $v): string => sprintf('%.4g Mbit/s', $v / 1e6);
    $charts = [
        'Tests per day' => Chart::perDay('Tests per day', $dayNames,
            ['tests' => ['colour' => '#4a6fa5', 'values' => array_map(fn ($d) => (float)$d['tests'], $days)]],
            true, fn (float $v): string => sprintf('%.4g', $v)),
        'Mean rate of the tests' => Chart::perDay('Mean rate per day', $dayNames, [
            'median' => ['colour' => '#1a7f37', 'values' => array_column($days, 'median')],
            '10th percentile' => ['colour' => '#d97706', 'values' => array_column($days, 'p10')],
        ], false, $mbit),
        'Share of tests that lost datagrams' => Chart::perDay('Share of tests with loss', $dayNames,
            ['share' => ['colour' => '#d00', 'values' => array_map(
                fn ($d) => $d['rated'] > 0 ? 100.0 * $d['lossy'] / $d['rated'] : null, $days)]],
            true, fn (float $v): string => sprintf('%.3g %%', $v), 100.0),
    ];
    if ($settings->testServers() !== []) {
        $count = fn (string $key) => array_map(fn ($d) => (float)$d[$key], $days);
        $charts['Verified tests, unverified uploads, streams never reported'] = Chart::perDay(
            'Verification per day', $dayNames, [
                'verified' => ['colour' => '#1a7f37', 'values' => $count('verified')],
                'unverified' => ['colour' => '#d97706', 'values' => $count('unverified')],
                'never reported' => ['colour' => '#d00', 'values' => $count('unreported')],
            ], false, fn (float $v): string => sprintf('%.4g', $v));
        $charts['Received ÷ sent over verified tests'] = Chart::perDay('Received ÷ sent per day', $dayNames, [
            'median' => ['colour' => '#1a7f37', 'values' => array_map(
                fn ($d) => $d['ratio_median'] === null ? null : 100.0 * $d['ratio_median'], $days)],
            '10th percentile' => ['colour' => '#d97706', 'values' => array_map(
                fn ($d) => $d['ratio_p10'] === null ? null : 100.0 * $d['ratio_p10'], $days)],
        ], false, fn (float $v): string => sprintf('%.3g %%', $v));
    }
    return Html::page('Line test overview', 'overview', ['query' => $asked, 'range' => $query, 'days' => $days,
        'charts' => $charts, 'servers' => $settings->testServers() !== []]);
}
