<?php
// "/results.jsonl" and "/results.csv": every test the list's query finds,
// newest first, written out as it is read.
declare(strict_types=1);

require __DIR__ . '/../lib/service.php';

use Results\Database;
use Results\Html;
use Results\Query;
use Results\Service;
use Results\Settings;

const CSV_COLUMNS = ['id', 'arrival', 'client_address', 'parsed', 'log_size', 'peer_address', 'peer_port',
    'local_address', 'local_port', 'start', 'end', 'bytes', 'bits_per_second', 'jitter_ms', 'lost', 'total',
    'intervals'];

Service::page(function (Settings $settings): void {
    $path = (string)parse_url((string)($_SERVER['REQUEST_URI'] ?? ''), PHP_URL_PATH);
    $csv = str_ends_with($path, '.csv');
    $query = Query::fromRequest($_GET);
    $tests = $query->each(Database::open($settings));
    // The first chunk is read before anything is sent: a failure can still be a 500.
    $tests->current();

    Html::securityHeaders();
    header($csv ? 'Content-Type: text/csv; charset=utf-8' : 'Content-Type: application/jsonl; charset=utf-8');
    header('Content-Disposition: attachment; filename="results.' . ($csv ? 'csv' : 'jsonl') . '"');
    $out = fopen('php://output', 'wb');
    if ($csv) {
        fputcsv($out, CSV_COLUMNS);
    }
    $count = 0;
    for (; $tests->valid(); $tests->next()) {
        $test = $tests->current();
        if ($csv) {
            fputcsv($out, csvRow($test));
        } else {
            fwrite($out, json_encode($test, JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE
                | JSON_PRESERVE_ZERO_FRACTION | JSON_THROW_ON_ERROR) . "\n");
        }
        if (++$count % 200 === 0) {
            flush();
        }
    }
    fclose($out);
});

/** @param array<string, mixed> $test */
function csvRow(array $test): array
{
    $s = $test['summary'] ?? [];
    $p = $test['peer'] ?? [];
    $row = [
        $test['id'], $test['arrival'], $test['client_address'], $test['parsed'] ? 'true' : 'false',
        $test['log_size'], $p['peer_address'] ?? '', $p['peer_port'] ?? '', $p['local_address'] ?? '',
        $p['local_port'] ?? '', $s['start'] ?? '', $s['end'] ?? '', $s['bytes'] ?? '',
        $s['bits_per_second'] ?? '', $s['jitter_ms'] ?? '', $s['lost'] ?? '', $s['total'] ?? '',
        count($test['intervals']),
    ];
    // A spreadsheet must not take a value from outside for a formula.
    return array_map(function ($v) {
        $v = (string)$v;
        return $v !== '' && str_contains('=+-@', $v[0]) && !is_numeric($v) ? "'" . $v : $v;
    }, $row);
}
