<?php
// The results service's reader of uploads on 1 MiB of the worst shapes a
// client can send (and of the heaviest real one, short interval lines):
// the median and the slowest of ROUNDS parses, as a Markdown table.
//   php bench/results_parse_bench.php [ROUNDS]
declare(strict_types=1);

require __DIR__ . '/../results_server/lib/service.php';

use Results\IperfLog;

$rounds = max(1, (int)($argv[1] ?? 9));
$mib = 1048576;
$interval = "[  1] 0.0000-1.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.001 ms 0/892 (0%)\r\n";
$peerTail = fn (int $length) => 'local x port 1 connected with ' . str_repeat('%', $length - 30);
$shapes = [
    'one line: a bracket and spaces' => '[' . str_repeat(' ', $mib - 1),
    'one line: a peer line with a long zone' => $peerTail($mib),
    'one line: "local" and percent signs' => 'local ' . str_repeat('%', $mib - 6),
    '34 lines of 30,000 characters' => str_repeat($peerTail(30000) . "\r\n", 34),
    'short interval lines (a real report)' => str_repeat($interval, intdiv($mib, strlen($interval))),
    'random bytes' => random_bytes($mib),
];
echo "| 1 MiB upload ($rounds parses each) | Median | Slowest |\n|---|---|---|\n";
foreach ($shapes as $name => $log) {
    $times = [];
    for ($n = 0; $n < $rounds; ++$n) {
        $started = hrtime(true);
        IperfLog::parse($log);
        $times[] = (hrtime(true) - $started) / 1e6;
    }
    sort($times);
    printf("| %s | %.1f ms | %.1f ms |\n", $name, $times[intdiv($rounds, 2)], end($times));
}
