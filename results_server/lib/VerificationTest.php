<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Verification;

final class VerificationTest extends TestCase
{
    public function testWhatATestsPageSays(): void
    {
        $stream = ['server' => 'ts1', 'id' => 12, 'rate_bps' => 20000000, 'seconds' => 10,
            'started' => '2026-12-17T10:00:00.123456Z'];
        $summary = ['bits_per_second' => 19870000.0, 'lost' => 85, 'total' => 17007];
        $this->assertSame('Verified: sent by ts1 at 20 Mbit/s for 10 s from 2026-12-17 10:00:00 UTC; '
            . 'received 19.87 Mbit/s (99.3 % of the rate sent), lost 0.5 %',
            Verification::line($stream, $summary, true));
        $this->assertSame('Verified: sent by ts1 at 20 Mbit/s for 10 s from 2026-12-17 10:00:00 UTC; '
            . 'no report of what arrived', Verification::line($stream, null, true));
        $this->assertSame("Not verified: no stream from the operator's servers reached this address at that time",
            Verification::line(null, $summary, true));
        $this->assertSame('', Verification::line(null, $summary, false));
    }
}
