<?php
// "/results/<id>": one test: whether its stream was verified, its
// summary, the rate chart, the intervals and the raw log.
declare(strict_types=1);

namespace Results\Pages;

use Results\Chart;
use Results\Database;
use Results\Html;
use Results\Query;
use Results\Request;
use Results\Response;
use Results\Settings;
use Results\Verification;

function testPage(Request $request, Settings $settings): Response
{
    $servers = $settings->testServers() !== [];
    return Database::run($settings, fn ($pdo) => showTest($pdo, (int)$request->params[0], $servers));
}

function showTest(\PDO $pdo, int $id, bool $serversConfigured): Response
{
    $test = Query::one($pdo, $id);
    if ($test === null) {
        return Html::error(404, 'No such test.');
    }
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
    return Html::page('Test ' . $test['id'], 'test', [
        'test' => $test,
        'verification' => Verification::line($test['stream'], $s, $serversConfigured),
        'facts' => $facts,
        'chart' => Chart::rate($test['intervals']),
        // The log is bytes from outside: shown as text in UTF-8, anything else replaced.
        'log' => Query::log($pdo, $test['id']) ?? '',
    ]);
}
