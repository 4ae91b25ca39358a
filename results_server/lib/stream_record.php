<?php
// One line of a test server's "/streams" answer read into a stream row,
// every field checked: a record that is not exactly what the servers
// write is refused with its reason, never stored half-read. Texts follow
// Text's rule; the client address is kept in the form the web server
// gives an upload's address, so the two compare as text. Pure.
declare(strict_types=1);

namespace Results;

final class BadRecord extends \RuntimeException
{
    /** @param ?int $id the record's id where it could be read */
    public function __construct(string $message, public readonly ?int $id = null)
    {
        parent::__construct($message);
    }
}

final class StreamRecord
{
    public const ENDS = ['completed', 'replaced', 'killed', 'drained', 'deadline', 'failed'];
    // How long after a stream's end its customer's upload may arrive.
    public const UPLOAD_WINDOW_SECONDS = 120;
    public const TIME_PATTERN = '/^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{6}Z$/';
    private const MAX_LINE_BYTES = 4096;
    // A stream longer than a day is no test a server sends.
    private const MAX_SECONDS = 86400;

    /**
     * The stream row of one JSON line.
     *
     * @return array{server: string, record_id: int, client: string, network: string, rate_bps: int,
     *     seconds: int, started: string, ended: string, ending: string, datagrams_sent: ?int,
     *     bytes_sent: ?int, match_until: string}
     * @throws BadRecord
     */
    public static function parse(string $line): array
    {
        if (strlen($line) > self::MAX_LINE_BYTES) {
            throw new BadRecord('a line of over ' . self::MAX_LINE_BYTES . ' bytes');
        }
        try {
            $r = json_decode($line, true, 4, JSON_THROW_ON_ERROR | JSON_BIGINT_AS_STRING);
        } catch (\JsonException $e) {
            throw new BadRecord('not JSON: ' . $e->getMessage());
        }
        if (!is_array($r) || array_is_list($r)) {
            throw new BadRecord('not a JSON object');
        }
        $id = $r['id'] ?? null;
        if (!is_int($id) || $id < 1) {
            throw new BadRecord('id: a whole number from 1 expected');
        }
        $fail = fn (string $why) => new BadRecord("record $id: $why", $id);
        $text = function (string $key) use ($r, $fail): string {
            $value = $r[$key] ?? null;
            if (!is_string($value) || trim($value) === '') {
                throw $fail("$key: a text expected");
            }
            return Text::clean($value, Text::ADDRESS_BYTES);
        };
        $count = function (string $key, int $min, bool $optional = false) use ($r, $fail): ?int {
            if ($optional && !array_key_exists($key, $r)) {
                return null;
            }
            $value = $r[$key] ?? null;
            if (!is_int($value) || $value < $min) {
                throw $fail("$key: a whole number from $min expected");
            }
            return $value;
        };
        $client = $r['client'] ?? null;
        $packed = is_string($client) ? @inet_pton($client) : false;
        if ($packed === false || filter_var($client, FILTER_VALIDATE_IP) === false) {
            throw $fail('client: an IP address expected');
        }
        $seconds = $count('seconds', 1);
        if ($seconds > self::MAX_SECONDS) {
            throw $fail('seconds: at most ' . self::MAX_SECONDS . ' expected');
        }
        $started = self::time($r['started'] ?? null);
        $ended = self::time($r['ended'] ?? null);
        if ($started === null || $ended === null) {
            throw $fail('started, ended: UTC times as 2026-12-17T10:00:00.123456Z expected');
        }
        if ($ended < $started || $ended > self::later($started, self::MAX_SECONDS)) {
            throw $fail('ended before started or over a day after');
        }
        $end = $r['end'] ?? null;
        if (!is_string($end) || !in_array($end, self::ENDS, true)) {
            throw $fail('end: one of ' . implode(', ', self::ENDS) . ' expected');
        }
        return [
            'server' => $text('server'),
            'record_id' => $id,
            'client' => inet_ntop($packed),
            'network' => $text('network'),
            'rate_bps' => $count('rate_bps', 1),
            'seconds' => $seconds,
            'started' => $started,
            'ended' => $ended,
            'ending' => $end,
            'datagrams_sent' => $count('datagrams_sent', 0, true),
            'bytes_sent' => $count('bytes_sent', 0, true),
            'match_until' => self::later($ended, self::UPLOAD_WINDOW_SECONDS),
        ];
    }

    /** The time if it is one as the servers write it (a real date and time), else null. */
    public static function time(mixed $value): ?string
    {
        if (!is_string($value) || preg_match(self::TIME_PATTERN, $value, $m) !== 1
                || !checkdate((int)$m[2], (int)$m[3], (int)$m[1]) || (int)$m[4] > 23 || (int)$m[5] > 59
                || (int)$m[6] > 59) {
            return null;
        }
        return $value;
    }

    /** A time as the servers write it, `$seconds` later. */
    public static function later(string $time, int $seconds): string
    {
        $at = \DateTimeImmutable::createFromFormat('!Y-m-d\TH:i:s', substr($time, 0, 19), new \DateTimeZone('UTC'));
        return $at->modify("+$seconds seconds")->format('Y-m-d\TH:i:s') . substr($time, 19);
    }
}
