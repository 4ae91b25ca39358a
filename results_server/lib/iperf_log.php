<?php
// Reads an iperf 2 server report as the relay logs it: the peer line and
// every UDP report interval, in each format iperf 2 has printed
// ("0.0- 1.0", "0.00-1.00", "0.0000-1.0000", "[ *1]" ids, loss counts
// padded or not). Pure: no I/O.
declare(strict_types=1);

namespace Results;

final class IperfLog
{
    // Every quantifier is possessive and each token is of a class its
    // neighbours cannot match, so a line costs time linear in its length
    // whatever its bytes (an upload is outside input).
    private const INTERVAL = '/^\[\s*+\*?\s*+(?:\d++|SUM)\]\s*+(\d++(?:\.\d++)?)\s*+-\s*+(\d++(?:\.\d++)?)\s++sec\s++'
        . '(\d++(?:\.\d++)?)\s++([KMGT]?)Bytes\s++(\d++(?:\.\d++)?)\s++([kKMGT]?)bits\/sec\s++'
        . '(\d++(?:\.\d++)?)\s++ms\s++(\d++)\s*+\/\s*+(\d++)\s++\(/';
    // An address ends at its first "%" (a zone such as "%lo" follows).
    private const PEER = '/\blocal\s++(\S[^\s%]*+)(?:%\S*+)?\s++port\s++(\d++)\s++connected\s++with\s++'
        . '(\S[^\s%]*+)(?:%\S*+)?\s++port\s++(\d++)/';

    // iperf 2 counts bytes in powers of 1024 and bits in powers of 1000.
    private const BYTE_SCALE = ['' => 1.0, 'K' => 1024.0, 'M' => 1048576.0, 'G' => 1073741824.0,
        'T' => 1099511627776.0];
    private const BIT_SCALE = ['' => 1.0, 'k' => 1e3, 'K' => 1e3, 'M' => 1e6, 'G' => 1e9, 'T' => 1e12];

    /**
     * @return array{parsed: bool, peer: ?array{local_address: string, local_port: int,
     *   peer_address: string, peer_port: int}, summary: ?array<string, int|float>,
     *   intervals: list<array<string, int|float>>}
     */
    public static function parse(string $log): array
    {
        $peer = null;
        $reports = [];
        // CR LF, LF and CR all end a line.
        foreach (explode("\n", strtr(str_replace("\r\n", "\n", $log), "\r", "\n")) as $line) {
            if ($peer === null && preg_match(self::PEER, $line, $m) === 1) {
                $peer = [
                    'local_address' => $m[1],
                    'local_port' => (int)$m[2],
                    'peer_address' => $m[3],
                    'peer_port' => (int)$m[4],
                ];
                continue;
            }
            if (preg_match(self::INTERVAL, $line, $m) === 1 && self::inRange($m)) {
                $reports[] = [
                    'start' => (float)$m[1],
                    'end' => (float)$m[2],
                    'bytes' => (int)round((float)$m[3] * self::BYTE_SCALE[$m[4]]),
                    'bits_per_second' => (float)$m[5] * self::BIT_SCALE[$m[6]],
                    'jitter_ms' => (float)$m[7],
                    'lost' => (int)$m[8],
                    'total' => (int)$m[9],
                ];
            }
        }

        // The summary is the longest interval that starts at zero (the last
        // of equals); every other report line is an interval of the test.
        $summaryAt = null;
        foreach ($reports as $i => $r) {
            if ($r['start'] == 0.0 && ($summaryAt === null || $r['end'] >= $reports[$summaryAt]['end'])) {
                $summaryAt = $i;
            }
        }
        $intervals = [];
        foreach ($reports as $i => $r) {
            if ($i !== $summaryAt) {
                $intervals[] = $r;
            }
        }
        return [
            'parsed' => $reports !== [],
            'peer' => $peer,
            'summary' => $summaryAt === null ? null : $reports[$summaryAt],
            'intervals' => $intervals,
        ];
    }

    /**
     * Whether a report line's numbers are ones iperf could print: counts
     * that fit 64 bits and values that stay finite. A line of 400 digits
     * would otherwise be stored as infinity or a clipped count.
     *
     * @param array<int, string> $m
     */
    private static function inRange(array $m): bool
    {
        foreach ([1, 2, 3, 5, 7] as $i) {
            if ((float)$m[$i] > 1e15) {
                return false;
            }
        }
        return (float)$m[3] * self::BYTE_SCALE[$m[4]] < 9e18 && strlen($m[8]) <= 18 && strlen($m[9]) <= 18;
    }
}
