<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\BadRecord;
use Results\StreamRecord;

final class StreamRecordTest extends TestCase
{
    private const GOOD = ['id' => 12, 'server' => 'ts1', 'client' => '203.0.113.2', 'network' => 'KELM-FTTX',
        'rate_bps' => 20000000, 'seconds' => 10, 'started' => '2026-12-17T10:00:00.123456Z',
        'ended' => '2026-12-17T10:00:10.234567Z', 'end' => 'completed', 'datagrams_sent' => 17007,
        'bytes_sent' => 25000000];

    public function testAGoodRecordBecomesItsRow(): void
    {
        $this->assertSame(['server' => 'ts1', 'record_id' => 12, 'client' => '203.0.113.2', 'network' => 'KELM-FTTX',
            'rate_bps' => 20000000, 'seconds' => 10, 'started' => '2026-12-17T10:00:00.123456Z',
            'ended' => '2026-12-17T10:00:10.234567Z', 'ending' => 'completed', 'datagrams_sent' => 17007,
            'bytes_sent' => 25000000, 'match_until' => '2026-12-17T10:02:10.234567Z'],
            StreamRecord::parse(json_encode(self::GOOD)));
        // No sender report; an IPv6 client in the web server's form; a window over midnight.
        $row = StreamRecord::parse(json_encode(array_merge(
            array_diff_key(self::GOOD, ['datagrams_sent' => 0, 'bytes_sent' => 0]),
            ['client' => '2001:DB8:0:0::7', 'started' => '2026-12-31T23:58:50.000000Z',
                'ended' => '2026-12-31T23:59:00.000001Z', 'extra' => 'ignored'])));
        $this->assertSame([null, null, '2001:db8::7', '2027-01-01T00:01:00.000001Z'],
            [$row['datagrams_sent'], $row['bytes_sent'], $row['client'], $row['match_until']]);
        // Texts follow the stored texts' rule.
        $row = StreamRecord::parse(json_encode(array_merge(self::GOOD, ['network' => "A\u{0}B" . str_repeat('é', 200)])));
        $this->assertSame("A\u{FFFD}B", substr($row['network'], 0, 5));
        $this->assertLessThanOrEqual(255, strlen($row['network']));
    }

    /** @return array<string, array{string, string}> */
    public static function badRecords(): array
    {
        $with = fn (array $change): string => json_encode(array_merge(self::GOOD, $change));
        $without = fn (string $key): string => json_encode(array_diff_key(self::GOOD, [$key => 0]));
        return [
            'not JSON' => ['{"id": 3,', 'not JSON'],
            'a list' => ['[1, 2]', 'not a JSON object'],
            'no id' => [$without('id'), 'id: a whole number'],
            'id as text' => [$with(['id' => '12']), 'id: a whole number'],
            'id 0' => [$with(['id' => 0]), 'id: a whole number'],
            'id too large' => ['{"id": 99999999999999999999}', 'id: a whole number'],
            'no server' => [$without('server'), 'record 12: server: a text'],
            'empty network' => [$with(['network' => ' ']), 'network: a text'],
            'client a name' => [$with(['client' => 'host.example']), 'client: an IP address'],
            'client with a port' => [$with(['client' => '203.0.113.2:5001']), 'client: an IP address'],
            'rate 0' => [$with(['rate_bps' => 0]), 'rate_bps: a whole number from 1'],
            'rate a float' => [str_replace('20000000,', '2.5e7,', $with([])), 'rate_bps: a whole number from 1'],
            'seconds over a day' => [$with(['seconds' => 86401]), 'seconds: at most 86400'],
            'time without microseconds' => [$with(['started' => '2026-12-17T10:00:00Z']), 'started, ended'],
            'time with an offset' => [$with(['ended' => '2026-12-17T10:00:10.234567+01:00']), 'started, ended'],
            'February 30' => [$with(['started' => '2026-02-30T10:00:00.000000Z']), 'started, ended'],
            'hour 24' => [$with(['ended' => '2026-12-17T24:00:00.000000Z']), 'started, ended'],
            'ended before started' => [$with(['ended' => '2026-12-17T09:59:59.999999Z']), 'ended before started'],
            'ended days later' => [$with(['ended' => '2026-12-19T10:00:00.000000Z']), 'over a day after'],
            'unknown end' => [$with(['end' => 'done']), 'end: one of completed'],
            'negative datagrams' => [$with(['datagrams_sent' => -1]), 'datagrams_sent: a whole number from 0'],
            'null bytes' => [$with(['bytes_sent' => null]), 'bytes_sent: a whole number from 0'],
            'a huge line' => [$with(['network' => str_repeat('x', 5000)]), 'a line of over 4096 bytes'],
        ];
    }

    /** @dataProvider badRecords */
    public function testABadRecordIsRefusedWithItsReason(string $line, string $reason): void
    {
        try {
            StreamRecord::parse($line);
            $this->fail('taken: ' . $line);
        } catch (BadRecord $e) {
            $this->assertStringContainsString($reason, $e->getMessage());
            // Its id is known whenever one could be read, so the cursor passes it.
            $this->assertSame(str_starts_with($e->getMessage(), 'record 12:') ? 12 : null, $e->id);
        }
    }
}
