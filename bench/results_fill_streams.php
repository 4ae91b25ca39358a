<?php
// Fills a results store's streams for the overview's benchmark, through
// the collector's own store code (which matches them): a share of the
// stored tests get the stream that produced them (started 12 s before
// the upload), the rest of COUNT are streams that never reported, at
// random times over the last DAYS days.
//   php bench/results_fill_streams.php DATA_DIR COUNT SHARE_MATCHED [DAYS]
declare(strict_types=1);

require __DIR__ . '/../results_server/lib/service.php';

use Results\Database;
use Results\Settings;
use Results\StreamRecord;
use Results\Streams;

[, $dir, $count, $share, $days] = $argv + [null, null, null, null, '30'];
if ($dir === null || !is_dir($dir) || !ctype_digit((string)$count) || !is_numeric($share)) {
    fwrite(STDERR, "usage: php results_fill_streams.php DATA_DIR COUNT SHARE_MATCHED [DAYS]\n");
    exit(2);
}
$pdo = Database::open(Settings::load($dir));
$pdo->exec(Database::isSqlite($pdo) ? 'PRAGMA synchronous = OFF' : 'SET synchronous_commit = off');
mt_srand(43);
$time = fn (float $at) => gmdate('Y-m-d\TH:i:s', (int)$at) . sprintf('.%06dZ', (int)(fmod($at, 1.0) * 1e6));
$at = fn (string $arrival) => (float)(new DateTimeImmutable(substr($arrival, 0, 19) . 'Z'))->format('U')
    + (float)substr($arrival, 19, 7);
$record = fn (int $id, string $client, float $started) => StreamRecord::parse(json_encode([
    'id' => $id, 'server' => 'ts' . ($id % 2 + 1), 'client' => $client, 'network' => 'KELM-FTTX',
    'rate_bps' => 100000000, 'seconds' => 10, 'started' => $time($started), 'ended' => $time($started + 10.5),
    'end' => 'completed', 'datagrams_sent' => 85034, 'bytes_sent' => 125000000]));
$matched = (int)round((int)$count * (float)$share);
$tests = $pdo->query('SELECT client_address, arrival FROM tests ORDER BY arrival LIMIT ' . $matched)->fetchAll();
$rows = [];
$id = 0;
foreach ($tests as $test) {
    $rows[] = $record(++$id, $test['client_address'], $at($test['arrival']) - 12);
}
$now = time();
while ($id < (int)$count) {
    $rows[] = $record(++$id, sprintf('10.%d.%d.%d', mt_rand(4, 7), mt_rand(0, 255), mt_rand(1, 254)),
        $now - mt_rand(700, (int)$days * 86400 - 1));
}
// In the order a server numbers them: by start.
usort($rows, fn ($a, $b) => $a['started'] <=> $b['started']);
$stored = ['stored' => 0, 'matched' => 0];
foreach (array_chunk($rows, 1000) as $n => $page) {
    foreach ($page as $i => $row) {
        $page[$i]['record_id'] = $n * 1000 + $i + 1;
    }
    $result = Streams::store($pdo, 'http://bench.invalid', $page, $n * 1000 + count($page));
    $stored['stored'] += $result['stored'];
    $stored['matched'] += $result['matched'];
}
echo "{$stored['stored']} streams stored, {$stored['matched']} tests matched\n";
