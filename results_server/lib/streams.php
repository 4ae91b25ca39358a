<?php
// The streams table: a page of collected records stored with its
// server's cursor in one transaction (a record stored twice is stored
// once), and the matching of uploads with streams. An upload from
// address A that arrived at U matches the latest stream to A, not yet
// matched, with started <= U <= ended + UPLOAD_WINDOW_SECONDS; the same
// statement runs when the upload arrives and, for the uploads a newly
// collected stream could match, when the stream arrives. All of it is
// plain SQL, the same on SQLite and PostgreSQL, and each lookup is one
// range of an index.
declare(strict_types=1);

namespace Results;

use PDO;

final class Streams
{
    public const COLUMNS = ['server', 'record_id', 'client', 'network', 'rate_bps', 'seconds', 'started', 'ended',
        'ending', 'datagrams_sent', 'bytes_sent', 'match_until'];
    // A stream ends at most a day after its start (StreamRecord), so the
    // streams an upload can match started at most this long before it.
    private const LONGEST_WINDOW_SECONDS = 86400 + StreamRecord::UPLOAD_WINDOW_SECONDS;
    // Twelve values a row, well below SQLite's limit of placeholders.
    private const ROWS_PER_INSERT = 500;

    /** The last record id stored from the test server at `$url`; 0 before the first. */
    public static function cursor(PDO $pdo, string $url): int
    {
        $statement = $pdo->prepare('SELECT last_id FROM stream_cursors WHERE url = ?');
        $statement->execute([$url]);
        $last = $statement->fetchColumn();
        $statement->closeCursor();
        return $last === false ? 0 : (int)$last;
    }

    /**
     * Stores parsed records (StreamRecord) and moves the cursor of `$url`
     * to `$lastId`, in one transaction, and matches each new stream with
     * the uploads waiting for it.
     *
     * @param list<array<string, int|string|null>> $rows
     * @return array{stored: int, matched: int} new streams, and uploads matched with them
     */
    public static function store(PDO $pdo, string $url, array $rows, int $lastId): array
    {
        return Database::writeTransaction($pdo, function () use ($pdo, $url, $rows, $lastId): array {
            // Many rows a statement: a page is a few round trips, not one a record.
            $new = [];
            foreach (array_chunk($rows, self::ROWS_PER_INSERT) as $chunk) {
                $insert = $pdo->prepare('INSERT INTO streams (' . implode(', ', self::COLUMNS) . ') VALUES '
                    . implode(', ', array_fill(0, count($chunk),
                        '(' . implode(', ', array_fill(0, count(self::COLUMNS), '?')) . ')'))
                    . ' ON CONFLICT (server, record_id) DO NOTHING RETURNING row_id');
                $n = 0;
                foreach ($chunk as $row) {
                    foreach (self::COLUMNS as $column) {
                        $value = $row[$column];
                        $insert->bindValue(++$n, $value,
                            $value === null ? PDO::PARAM_NULL : (is_int($value) ? PDO::PARAM_INT : PDO::PARAM_STR));
                    }
                }
                $insert->execute();
                array_push($new, ...array_map('intval', $insert->fetchAll(PDO::FETCH_COLUMN)));
            }
            // Once all are in: an upload takes the latest of the streams
            // that hold it, the page's later ones included.
            $matched = 0;
            foreach (self::waitingUploads($pdo, $new) as $test) {
                $matched += self::matchUpload($pdo, (int)$test['id'], (string)$test['client_address'],
                    (string)$test['arrival']) ? 1 : 0;
            }
            $pdo->prepare('INSERT INTO stream_cursors (url, last_id) VALUES (?, ?)
                ON CONFLICT (url) DO UPDATE SET last_id = excluded.last_id')->execute([$url, $lastId]);
            return ['stored' => count($new), 'matched' => $matched];
        });
    }

    /**
     * Matches the stored test `$testId` (from `$client`, arrived at
     * `$arrival`) with its stream, if one is there; inside the caller's
     * transaction.
     */
    public static function matchUpload(PDO $pdo, int $testId, string $client, string $arrival): bool
    {
        $stream = self::streamFor($pdo, $client, $arrival);
        if ($stream === null || !self::take($pdo, $stream['row_id'], $testId)) {
            return false;
        }
        $test = $pdo->prepare('UPDATE tests SET sent_bps = ?, received_share = summary_bits_per_second / ?
            WHERE id = ?');
        foreach ([$stream['rate_bps'], $stream['rate_bps'], $testId] as $i => $value) {
            $test->bindValue($i + 1, $value, PDO::PARAM_INT);
        }
        $test->execute();
        return true;
    }

    /**
     * The stream an upload from `$client` arriving at `$arrival` matches:
     * the latest one to that address, not matched yet, whose window holds
     * the arrival; null when there is none.
     *
     * @return ?array{row_id: int, rate_bps: int}
     */
    public static function streamFor(PDO $pdo, string $client, string $arrival): ?array
    {
        $statement = $pdo->prepare(
            'SELECT row_id, rate_bps FROM streams
             WHERE client = ? AND started <= ? AND started >= ? AND match_until >= ? AND test_id IS NULL
             ORDER BY started DESC, row_id DESC LIMIT 1'
        );
        $earliest = self::earlier($arrival, self::LONGEST_WINDOW_SECONDS);
        $statement->execute([$client, $arrival, $earliest, $arrival]);
        $row = $statement->fetch();
        $statement->closeCursor();
        return $row === false ? null : ['row_id' => (int)$row['row_id'], 'rate_bps' => (int)$row['rate_bps']];
    }

    /** Gives the stream to the test, unless another took it first. */
    public static function take(PDO $pdo, int $rowId, int $testId): bool
    {
        $statement = $pdo->prepare('UPDATE streams SET test_id = ? WHERE row_id = ? AND test_id IS NULL');
        $statement->bindValue(1, $testId, PDO::PARAM_INT);
        $statement->bindValue(2, $rowId, PDO::PARAM_INT);
        $statement->execute();
        return $statement->rowCount() === 1;
    }

    /**
     * The uploads new streams may match: every unmatched upload from a
     * stream's client within its window, in order of arrival; each is then
     * matched by the rule of an upload (so the outcome is the same
     * whichever came first).
     *
     * @param list<int> $rowIds the new streams
     * @return list<array<string, mixed>>
     */
    private static function waitingUploads(PDO $pdo, array $rowIds): array
    {
        $tests = [];
        foreach (array_chunk($rowIds, self::ROWS_PER_INSERT) as $chunk) {
            // Arrivals carry microseconds as the streams' times do: compared as text.
            $waiting = $pdo->prepare(
                'SELECT DISTINCT tests.id, tests.arrival, tests.client_address FROM streams
                 JOIN tests ON tests.client_address = streams.client AND tests.arrival >= streams.started
                    AND tests.arrival <= streams.match_until
                 WHERE streams.row_id IN (' . implode(', ', array_fill(0, count($chunk), '?')) . ')
                    AND NOT EXISTS (SELECT 1 FROM streams matched WHERE matched.test_id = tests.id)'
            );
            foreach ($chunk as $i => $id) {
                $waiting->bindValue($i + 1, $id, PDO::PARAM_INT);
            }
            $waiting->execute();
            foreach ($waiting->fetchAll() as $test) {
                $tests[(int)$test['id']] = $test;
            }
        }
        usort($tests, fn ($a, $b) => [$a['arrival'], (int)$a['id']] <=> [$b['arrival'], (int)$b['id']]);
        return $tests;
    }

    private static function earlier(string $time, int $seconds): string
    {
        $at = \DateTimeImmutable::createFromFormat('!Y-m-d\TH:i:s', substr($time, 0, 19), new \DateTimeZone('UTC'));
        if ($at === false) {
            return $time;
        }
        return $at->modify("-$seconds seconds")->format('Y-m-d\TH:i:s') . substr($time, 19);
    }
}
