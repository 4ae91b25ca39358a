<?php
// Collects the streams the test servers sent: each server of the setting
// test_servers is asked directly for the records after its cursor
// ("GET /streams?after=ID&limit=N", JSON lines), a page at a time until a
// short page. Every request is bounded (connect, each read, the whole
// answer, its size), so a server that is down or slow costs its own time
// and never keeps the others from being asked.
declare(strict_types=1);

namespace Results;

use PDO;

final class StreamCollector
{
    public const PAGE = 1000;
    public const CONNECT_SECONDS = 5.0;
    public const ANSWER_SECONDS = 20.0;
    // A page of records is well under a megabyte.
    private const MAX_ANSWER_BYTES = 8 * 1048576;
    // One run takes at most this many pages from a server; the next run
    // goes on from the cursor.
    private const MAX_PAGES = 200;

    /** @var \Closure(string): void */
    private \Closure $say;

    /** @param ?\Closure(string): void $say where the lines of what happened go */
    public function __construct(private readonly PDO $pdo, ?\Closure $say = null,
        private readonly float $connectSeconds = self::CONNECT_SECONDS,
        private readonly float $answerSeconds = self::ANSWER_SECONDS)
    {
        $this->say = $say ?? fn (string $line) => print($line . "\n");
    }

    /**
     * Collects from one server.
     *
     * @return array{reached: bool, stored: int, refused: int, matched: int}
     * @throws StoreUnavailable|\PDOException when the store fails
     */
    public function collect(string $url): array
    {
        $result = ['reached' => false, 'stored' => 0, 'refused' => 0, 'matched' => 0];
        $after = Streams::cursor($this->pdo, $url);
        for ($page = 0; $page < self::MAX_PAGES; $page++) {
            try {
                $body = $this->get($url . '/streams?after=' . $after . '&limit=' . self::PAGE);
            } catch (\RuntimeException $e) {
                ($this->say)("$url: not reached: " . $e->getMessage());
                return $result;
            }
            $result['reached'] = true;
            $lines = $body === '' ? [] : explode("\n", substr($body, 0, -1));
            $rows = [];
            $last = $after;
            foreach ($lines as $line) {
                try {
                    $row = StreamRecord::parse($line);
                    if ($row['record_id'] <= $last) {
                        throw new BadRecord("record {$row['record_id']}: not after record $last");
                    }
                    $rows[] = $row;
                    $last = $row['record_id'];
                } catch (BadRecord $e) {
                    // Left out, and passed: the same record would be refused again.
                    $result['refused']++;
                    ($this->say)("$url: record refused: " . $e->getMessage());
                    if ($e->id !== null && $e->id > $last) {
                        $last = $e->id;
                    }
                }
            }
            if ($rows !== [] || $last !== $after) {
                $stored = Streams::store($this->pdo, $url, $rows, $last);
                $result['stored'] += $stored['stored'];
                $result['matched'] += $stored['matched'];
            }
            if (count($lines) < self::PAGE || $last === $after) {
                break;
            }
            $after = $last;
        }
        ($this->say)(sprintf('%s: %d new streams, %d refused records, %d uploads matched; cursor at %d',
            $url, $result['stored'], $result['refused'], $result['matched'], Streams::cursor($this->pdo, $url)));
        return $result;
    }

    /**
     * One answer's body: 200, JSON lines, whole (its last line ended).
     *
     * @throws \RuntimeException with the reason when there is no such answer
     */
    private function get(string $url): string
    {
        $context = stream_context_create([
            'http' => ['method' => 'GET', 'timeout' => $this->connectSeconds, 'ignore_errors' => true,
                'follow_location' => 0, 'protocol_version' => 1.0,
                'header' => "Accept: application/x-ndjson\r\nConnection: close\r\n"],
        ]);
        $started = microtime(true);
        $deadline = $started + $this->answerSeconds;
        $errors = [];
        set_error_handler(function (int $no, string $message) use (&$errors): bool {
            $errors[] = preg_replace('/^.*?\): (Failed to open stream: )?/', '', $message);
            return true;
        });
        try {
            // The wrapper sets $http_response_header once it has connected,
            // to what it read of the answer: empty when no status line came.
            unset($http_response_header);
            $stream = fopen($url, 'rb', false, $context);
        } finally {
            restore_error_handler();
        }
        if ($stream === false) {
            // A reset comes only once connected, and may come before the
            // wrapper has sent its request (a test server resets an address
            // past its budget as it accepts it).
            $reset = $errors !== [] && str_contains((string)end($errors), 'reset by peer');
            if (!isset($http_response_header) && !$reset) {
                throw new \RuntimeException('could not reach the server: ' . ($errors === [] ? 'no connection' : end($errors)));
            }
            // A status line that came before the answer broke off (its
            // headers cut or late): a refusal said so; a 200 is no answer.
            $status = self::status($http_response_header ?? []);
            if ($status !== 0 && $status !== 200) {
                throw new \RuntimeException(self::refusal($status));
            }
            throw new \RuntimeException(microtime(true) - $started >= $this->connectSeconds
                ? 'connected, but no answer came within ' . $this->connectSeconds . ' s'
                : 'connected, but the server closed the connection without an answer'
                    . ' (as a test server does to an address past its requests_per_minute)');
        }
        try {
            $headers = stream_get_meta_data($stream)['wrapper_data'] ?? [];
            $status = is_array($headers) ? self::status($headers) : 0;
            if ($status !== 200) {
                throw new \RuntimeException(self::refusal($status));
            }
            $type = '';
            foreach ($headers as $header) {
                if (preg_match('/^content-type:\s*([^;\s]*)/i', (string)$header, $m) === 1) {
                    $type = strtolower($m[1]);
                }
            }
            if ($type !== 'application/x-ndjson') {
                throw new \RuntimeException("answered $type, not application/x-ndjson");
            }
            $body = '';
            while (!feof($stream)) {
                $left = $deadline - microtime(true);
                if ($left <= 0) {
                    throw new \RuntimeException('the answer took over ' . $this->answerSeconds . ' s');
                }
                stream_set_timeout($stream, (int)ceil($left));
                $chunk = fread($stream, 65536);
                if ($chunk === false || ($chunk === '' && stream_get_meta_data($stream)['timed_out'])) {
                    throw new \RuntimeException('the answer stalled');
                }
                $body .= $chunk;
                if (strlen($body) > self::MAX_ANSWER_BYTES) {
                    throw new \RuntimeException('an answer of over ' . self::MAX_ANSWER_BYTES . ' bytes');
                }
            }
            if ($body !== '' && !str_ends_with($body, "\n")) {
                throw new \RuntimeException('the answer was cut in a line');
            }
            return $body;
        } finally {
            fclose($stream);
        }
    }

    /** @param list<string> $headers the answer's status line first */
    private static function status(array $headers): int
    {
        return preg_match('#^HTTP/\S+ (\d{3})#', (string)($headers[0] ?? ''), $m) === 1 ? (int)$m[1] : 0;
    }

    private static function refusal(int $status): string
    {
        return "answered $status" . match ($status) {
            403 => ' (this address is not allowed)',
            429 => ' (too many requests from this address)',
            default => '',
        };
    }
}
