<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\IperfLog;

final class IperfLogTest extends TestCase
{
    private const MIB = 1048576;
    private const INTERVAL_LINE = "[  1] 0.0000-1.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.001 ms 0/892 (0%)\r\n";

    public function testTheReportsNumbersAreRead(): void
    {
        $log = "[  1] local 127.0.0.1%lo port 5001 connected with 127.0.0.1 port 44411 (sock=3) (peer 2.1.8)\r\n"
            . "[  1] 0.00-1.00 sec  1.25 MBytes  10.5 Mbits/sec   0.011 ms 3/892 (0.34%) 0.1/0.0/0.9/0.0 ms\r\n"
            . "[  3]  1.0- 2.0 sec   128 KBytes  1.05 Mbits/sec   0.020 ms   14/  852 (1.6%)\n"
            . "[ *1] 0.00-2.50 sec  3.12 MBytes  10.5 Mbits/sec   0.011 ms 3/2230 (0.13%)\r"
            . "[  3]  0.0- 3.0 sec  1 datagrams received out-of-order\r\n";
        $report = IperfLog::parse($log);
        $this->assertTrue($report['parsed']);
        $this->assertSame(['local_address' => '127.0.0.1', 'local_port' => 5001, 'peer_address' => '127.0.0.1',
            'peer_port' => 44411], $report['peer']);
        $this->assertEqualsWithDelta(['start' => 0.0, 'end' => 2.5, 'bytes' => 3271557,
            'bits_per_second' => 10.5e6, 'jitter_ms' => 0.011, 'lost' => 3, 'total' => 2230],
            $report['summary'], 1e-6);
        $this->assertCount(2, $report['intervals']);
        $this->assertSame([131072, 14, 852], [$report['intervals'][1]['bytes'], $report['intervals'][1]['lost'],
            $report['intervals'][1]['total']]);
        $this->assertSame(1.05e6, $report['intervals'][1]['bits_per_second']);
    }

    public function testTextThatIsNoReportIsNotParsed(): void
    {
        foreach (['', "hello\r\n", "[ ID] Interval       Transfer     Bandwidth\r\n",
                  "[  1] local a port x connected with b port 1\r\n"] as $log) {
            $report = IperfLog::parse($log);
            $this->assertFalse($report['parsed']);
            $this->assertNull($report['summary']);
            $this->assertSame([], $report['intervals']);
        }
    }

    /**
     * Uploads shaped to make a backtracking pattern take time that grows
     * with the square of a line's length (each took the reader of before
     * 19 s to minutes). A 1 MiB upload of any shape parses in well under
     * this bound; the figure of the target is the benchmark's.
     *
     * @return array<string, array{string}>
     */
    public static function worstShapes(): array
    {
        $peerTail = fn (int $length) => 'local x port 1 connected with ' . str_repeat('%', $length - 30);
        return [
            'one 1 MiB line of a bracket and spaces' => ['[' . str_repeat(' ', self::MIB - 1)],
            'one 1 MiB peer line with a long zone' => [$peerTail(self::MIB)],
            'one 1 MiB line of a local and percent signs' => ['local ' . str_repeat('%', self::MIB - 6)],
            '34 lines of 30,000 characters' => [str_repeat($peerTail(30000) . "\r\n", 34)],
            '1 MiB of short interval lines' => [str_repeat(self::INTERVAL_LINE,
                intdiv(self::MIB, strlen(self::INTERVAL_LINE)))],
        ];
    }

    /** @dataProvider worstShapes */
    public function testAnyShapeOf1MiBParsesFast(string $log): void
    {
        $started = hrtime(true);
        $report = IperfLog::parse($log);
        $seconds = (hrtime(true) - $started) / 1e9;
        $this->assertLessThan(2.0, $seconds);
        $this->assertNull($report['peer']);
        $this->assertSame(preg_last_error(), PREG_NO_ERROR);
    }

    public function testA1MiBUploadOfIntervalsKeepsEveryOne(): void
    {
        $count = intdiv(self::MIB, strlen(self::INTERVAL_LINE));
        $report = IperfLog::parse(str_repeat(self::INTERVAL_LINE, $count));
        // The last of the equal intervals from zero is the summary.
        $this->assertCount($count - 1, $report['intervals']);
    }
}
