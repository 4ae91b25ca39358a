<?php
// "/results/<id>": one test: its summary, the rate chart, the intervals
// and the raw log.
declare(strict_types=1);

require __DIR__ . '/../lib/service.php';

use Results\Chart;
use Results\Database;
use Results\Html;
use Results\Query;
use Results\Service;
use Results\Settings;

Service::page(function (Settings $settings): void {
    $id = Service::pathId();
    $pdo = Database::open($settings);
    $test = $id === null ? null : Query::one($pdo, $id);
    if ($test === null) {
        Html::error(404, 'No such test.');
        return;
    }
    $e = [Html::class, 'e'];
    $s = $test['summary'];
    $peer = $test['peer'];

    $facts = [
        'Arrival' => Html::time($test['arrival']),
        'Client address' => $test['client_address'],
        'Sender (iperf)' => $peer === null ? '' : $peer['peer_address'] . ' port ' . $peer['peer_port'],
        'Receiver (iperf)' => $peer === null ? '' : $peer['local_address'] . ' port ' . $peer['local_port'],
    ];
    if ($s !== null) {
        $facts += [
            'Duration' => Html::seconds($s['end'] - $s['start']) . ' s',
            'Mean rate' => Html::rate($s['bits_per_second']),
            'Transferred' => number_format($s['bytes']) . ' bytes',
            'Lost datagrams' => $s['lost'] . ' of ' . $s['total'] . ' (' . Html::lossPercent($s) . ')',
            'Jitter' => sprintf('%.3f ms', $s['jitter_ms']),
        ];
    }
    $facts['Log'] = $test['log_size'] . ' bytes' . ($test['parsed'] ? '' : ', not a report iperf 2 writes');

    $body = '<p><a href="/results/">All tests</a></p><h1>Test ' . $test['id'] . '</h1><dl class="summary">';
    foreach ($facts as $name => $value) {
        $body .= '<dt>' . $e($name) . '</dt><dd>' . $e($value) . '</dd>';
    }
    $body .= '</dl><h2>Rate per interval</h2>' . Chart::rate($test['intervals']);

    $body .= '<h2>Intervals</h2><table class="intervals"><thead><tr><th>Interval</th><th>Transfer</th>'
        . '<th>Rate</th><th>Jitter</th><th>Lost / total</th><th>Loss</th></tr></thead><tbody>';
    foreach ($test['intervals'] as $i) {
        $body .= '<tr' . ($i['lost'] > 0 ? ' class="loss"' : '') . '>'
            . '<td>' . $e(Html::seconds($i['start']) . '–' . Html::seconds($i['end'])) . ' s</td>'
            . '<td>' . $e(number_format($i['bytes'])) . ' B</td>'
            . '<td>' . $e(Html::rate($i['bits_per_second'])) . '</td>'
            . '<td>' . $e(sprintf('%.3f ms', $i['jitter_ms'])) . '</td>'
            . '<td class="loss">' . $e($i['lost'] . ' / ' . $i['total']) . '</td>'
            . '<td class="loss">' . $e(Html::lossPercent($i)) . '</td></tr>';
    }
    $body .= '</tbody></table>';

    $log = Query::log($pdo, $test['id']) ?? '';
    // The log is bytes from outside: shown as text in UTF-8, anything else replaced.
    $body .= '<h2>Log</h2><p><a href="/results/' . $test['id'] . '/log">Download the raw log</a></p>'
        . '<pre class="log">' . $e($log) . '</pre>';
    Html::page('Test ' . $test['id'], $body);
});
