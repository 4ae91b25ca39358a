<?php
// The upload's store path with and without matching its stream, in one
// run on one store, taking turns: ROUNDS uploads each, every one from an
// address whose stream ended a few seconds before (so the matching
// upload finds and takes it). Prints each side's median and p95 per
// upload and their ratio.
//   php bench/results_match_bench.php DATA_DIR [ROUNDS]
declare(strict_types=1);

require __DIR__ . '/../results_server/lib/service.php';

use Results\Database;
use Results\Settings;
use Results\Store;
use Results\StreamRecord;
use Results\Streams;

[, $dir, $rounds] = $argv + [null, null, '2000'];
if ($dir === null || !is_dir($dir) || !ctype_digit((string)$rounds)) {
    fwrite(STDERR, "usage: php results_match_bench.php DATA_DIR [ROUNDS]\n");
    exit(2);
}
$rounds = (int)$rounds;
$pdo = Database::open(Settings::load($dir));
$time = fn (float $at) => gmdate('Y-m-d\TH:i:s', (int)$at) . sprintf('.%06dZ', (int)(fmod($at, 1.0) * 1e6));
// Addresses of this run's own, so a store used before holds no upload
// from them that a new stream could take.
$prefix = sprintf('2001:db8:%x:%x', random_int(1, 0xffff), random_int(1, 0xffff));
$client = fn (int $n) => inet_ntop(inet_pton(sprintf('%s::%x', $prefix, $n + 1)));
$now = microtime(true);
$rows = [];
// Ids of this run's own: a store used before keeps its earlier ones.
$base = time() * 100000;
for ($n = 0; $n < 2 * $rounds; ++$n) {
    $rows[] = StreamRecord::parse(json_encode(['id' => $base + $n, 'server' => 'bench', 'client' => $client($n),
        'network' => 'N', 'rate_bps' => 100000000, 'seconds' => 10, 'started' => $time($now - 12),
        'ended' => $time($now - 1.5), 'end' => 'completed']));
}
Streams::store($pdo, 'http://bench-match.invalid', $rows, $base + 2 * $rounds);
$log = "[  1] local 203.0.113.2 port 5001 connected with 198.51.100.1 port 40000\r\n";
for ($s = 0; $s < 10; ++$s) {
    $log .= sprintf("[  1] %d.0000-%d.0000 sec  11.9 MBytes  100 Mbits/sec   0.012 ms 0/8503 (0%%)\r\n", $s, $s + 1);
}
$log .= "[  1] 0.0000-10.0011 sec  119 MBytes  100 Mbits/sec   0.012 ms 0/85034 (0%)\r\n";
$spent = [[], []];
$matched = 0;
for ($n = 0; $n < 2 * $rounds; ++$n) {
    $match = $n % 2 === 0;
    $started = hrtime(true);
    $id = Store::add($pdo, ['name' => 'duvorada.log', 'content_type' => 'multipart/form-Data; boundary=FILEUPLOAD',
        'log' => $log, 'client_address' => $client($n), 'arrival' => $time(microtime(true))], $match);
    $spent[$match ? 1 : 0][] = (hrtime(true) - $started) / 1e6;
    if ($match) {
        $matched += (int)$pdo->query("SELECT COUNT(*) FROM streams WHERE test_id = $id")->fetchColumn();
    }
}
$stat = function (array $v): array {
    sort($v);
    return [$v[intdiv(count($v), 2)], $v[(int)ceil(0.95 * count($v)) - 1]];
};
[$plainMedian, $plainP95] = $stat($spent[0]);
[$matchMedian, $matchP95] = $stat($spent[1]);
printf("| Store::add, %s, %d uploads each | Median | p95 |\n|---|---|---|\n",
    Database::isSqlite($pdo) ? 'SQLite' : 'PostgreSQL', $rounds);
printf("| without matching | %.2f ms | %.2f ms |\n| with matching (%d of %d matched) | %.2f ms | %.2f ms |\n",
    $plainMedian, $plainP95, $matched, $rounds, $matchMedian, $matchP95);
printf("| ratio with ÷ without | %.3f | %.3f |\n", $matchMedian / $plainMedian, $matchP95 / $plainP95);
