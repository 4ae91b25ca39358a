<?php
// "/results/": the stored tests, newest first, a page at a time, filtered
// by client address and date range.
declare(strict_types=1);

require __DIR__ . '/../lib/service.php';

use Results\Database;
use Results\Html;
use Results\Query;
use Results\Service;
use Results\Settings;

Service::page(function (Settings $settings): void {
    $query = Query::fromRequest($_GET);
    [$tests, $more] = $query->page(Database::open($settings));
    $e = [Html::class, 'e'];

    $body = '<h1>Line test results</h1>'
        . '<form class="filter" method="get" action="/results/">'
        . '<label>Client address (exact, or a prefix ending with *)<input name="address" value="' . $e($query->address) . '"></label>'
        . '<label>From (UTC date)<input name="from" type="date" value="' . $e($query->from) . '"></label>'
        . '<label>To (UTC date)<input name="to" type="date" value="' . $e($query->to) . '"></label>'
        . '<button type="submit">Show</button></form>'
        . '<p><a href="/results.csv' . $e($query->queryString(1)) . '">CSV</a> · '
        . '<a href="/results.jsonl' . $e($query->queryString(1)) . '">JSON lines</a></p>';

    if ($tests === []) {
        $body .= '<p class="note">No stored tests match.</p>';
    } else {
        $body .= '<table class="tests"><thead><tr><th class="text">Time</th><th class="text">Client address</th>'
            . '<th>Duration</th><th>Mean rate</th><th>Loss</th><th>Jitter</th></tr></thead><tbody>';
        foreach ($tests as $t) {
            $s = $t['summary'];
            $lossy = $s !== null && $s['lost'] > 0;
            $body .= '<tr' . ($lossy ? ' class="loss"' : '') . '>'
                . '<td class="text"><a href="/results/' . $t['id'] . '">' . $e(Html::time($t['arrival'])) . '</a></td>'
                . '<td class="text">' . $e($t['client_address']) . '</td>';
            if ($s === null) {
                $body .= '<td colspan="4" class="text note">not a report iperf 2 writes</td>';
            } else {
                $body .= '<td>' . $e(Html::seconds($s['end'] - $s['start'])) . ' s</td>'
                    . '<td>' . $e(Html::rate($s['bits_per_second'])) . '</td>'
                    . '<td class="loss">' . $e(Html::lossPercent($s)) . '</td>'
                    . '<td>' . $e(sprintf('%.3f ms', $s['jitter_ms'])) . '</td>';
            }
            $body .= '</tr>';
        }
        $body .= '</tbody></table>';
    }
    $body .= '<nav>';
    if ($query->page > 1) {
        $body .= '<a rel="prev" href="/results/' . $e($query->queryString($query->page - 1)) . '">Newer</a>';
    }
    $body .= '<span>Page ' . $query->page . '</span>';
    if ($more) {
        $body .= '<a rel="next" href="/results/' . $e($query->queryString($query->page + 1)) . '">Older</a>';
    }
    $body .= '</nav>';
    Html::page('Line test results', $body);
});
