<?php
// Copies the stored tests, with their intervals, and the collected
// streams with their matches and cursors, from one store into another
// (SQLite to PostgreSQL, or back), in one transaction on the target: all
// of a run arrives or none. The first run into an empty store keeps ids
// and every value; the target remembers the last id it took from that
// source, so a later run copies only the tests that arrived since (with
// ids of the target's own, after the tests it holds). Streams are taken
// by (server, record id), so each run adds the new ones and the matches
// made since in the source; a cursor moves only forward. The move to
// another database is thus: copy, switch `dsn`, copy again. Texts are
// brought to the stored texts' rule on the way (a store of an older
// release may hold file names that are not UTF-8).
declare(strict_types=1);

namespace Results;

use PDO;

final class StoreCopy
{
    // Logs are up to 1 MiB each: a few tests at a time in memory.
    private const TESTS_PER_READ = 20;
    private const INTERVAL_ROWS_PER_INSERT = 500;
    // Streams are small: a page of them a read, each page's lookups one statement.
    private const STREAMS_PER_READ = 200;
    private const TEXTS = ['file_name' => Text::FILE_NAME_BYTES, 'content_type' => Text::CONTENT_TYPE_BYTES,
        'client_address' => Text::ADDRESS_BYTES, 'local_address' => Text::ADDRESS_BYTES,
        'peer_address' => Text::ADDRESS_BYTES];

    /**
     * @param string $source the source's name as the target remembers it (no password in it)
     * @return array{tests: int, intervals: int, streams: int, matches: int}
     */
    public static function copy(PDO $from, PDO $to, string $source): array
    {
        return Database::writeTransaction($to, fn () => self::copyInTransaction($from, $to, $source));
    }

    /** @return array{tests: int, intervals: int, streams: int, matches: int} */
    private static function copyInTransaction(PDO $from, PDO $to, string $source): array
    {
        $mark = $to->prepare('SELECT last_id FROM copied_from WHERE source = ?');
        $mark->execute([$source]);
        $last = $mark->fetchColumn();
        $mark->closeCursor();
        $already = (int)$to->query('SELECT COUNT(*) FROM tests')->fetchColumn();
        if ($last === false && $already > 0) {
            throw new \RuntimeException("the target store already holds $already tests not copied from $source: "
                . 'copy into an empty store');
        }
        $keepIds = $already === 0;
        $last = $last === false ? 0 : (int)$last;
        $tests = 0;
        $intervals = 0;
        // The target's id of each test this run copies.
        $copiedIds = [];
        $read = $from->prepare('SELECT * FROM tests WHERE id > ? ORDER BY id LIMIT ' . self::TESTS_PER_READ);
        $readIntervals = $from->prepare('SELECT * FROM intervals WHERE test_id = ? ORDER BY seq');
        while (true) {
            $read->execute([$last]);
            $rows = $read->fetchAll(PDO::FETCH_ASSOC);
            if ($rows === []) {
                break;
            }
            foreach ($rows as $row) {
                $sourceId = (int)$row['id'];
                foreach (self::TEXTS as $column => $bytes) {
                    if (is_string($row[$column] ?? null)) {
                        $row[$column] = Text::clean($row[$column], $bytes);
                    }
                }
                if (!$keepIds) {
                    unset($row['id']);
                }
                $id = self::insert($to, 'tests', [$row], !$keepIds) ?? $sourceId;
                $copiedIds[$sourceId] = $id;
                $readIntervals->execute([$sourceId]);
                foreach (array_chunk($readIntervals->fetchAll(PDO::FETCH_ASSOC), self::INTERVAL_ROWS_PER_INSERT)
                         as $chunk) {
                    self::insert($to, 'intervals', array_map(fn ($r) => ['test_id' => $id] + $r, $chunk));
                    $intervals += count($chunk);
                }
                $last = $sourceId;
                ++$tests;
            }
        }
        if (!Database::isSqlite($to) && $keepIds && $tests > 0) {
            // New uploads go on after the highest copied id.
            $to->query("SELECT setval(pg_get_serial_sequence('tests', 'id'), (SELECT MAX(id) FROM tests))")
                ->fetchAll();
        }
        if ($tests > 0) {
            $to->prepare('DELETE FROM copied_from WHERE source = ?')->execute([$source]);
            $to->prepare('INSERT INTO copied_from (source, last_id) VALUES (?, ?)')->execute([$source, $last]);
        }
        $copied = (int)$to->query('SELECT COUNT(*) FROM tests')->fetchColumn();
        if ($copied !== $already + $tests) {
            throw new \RuntimeException("$copied tests in the target after copying $tests to $already");
        }
        return ['tests' => $tests, 'intervals' => $intervals] + self::copyStreams($from, $to, $copiedIds);
    }

    /**
     * Adds the source's streams the target lacks and the matches it lacks,
     * and moves the target's cursors up to the source's. A match stays
     * with its test: one copied in this run by its new id, an earlier
     * copied one found by its address and arrival (what matching goes
     * by). A match the target made itself is kept.
     *
     * @param array<int, int> $copiedIds the target's id of each test copied in this run
     * @return array{streams: int, matches: int} new streams, and matches set
     */
    private static function copyStreams(PDO $from, PDO $to, array $copiedIds): array
    {
        $streams = 0;
        $matches = 0;
        $read = $from->prepare('SELECT streams.*, tests.client_address AS test_client, tests.arrival AS test_arrival,
                tests.sent_bps AS test_sent_bps, tests.received_share AS test_received_share
            FROM streams LEFT JOIN tests ON tests.id = streams.test_id
            WHERE streams.row_id > ? ORDER BY streams.row_id LIMIT ' . self::STREAMS_PER_READ);
        $findTest = $to->prepare('SELECT id FROM tests WHERE client_address = ? AND arrival = ? ORDER BY id LIMIT 1');
        $take = $to->prepare('UPDATE streams SET test_id = ? WHERE server = ? AND record_id = ? AND test_id IS NULL
            AND NOT EXISTS (SELECT 1 FROM streams other WHERE other.test_id = ?)');
        $carry = $to->prepare('UPDATE tests SET sent_bps = ?, received_share = ? WHERE id = ?');
        $last = 0;
        while (true) {
            $read->execute([$last]);
            $rows = $read->fetchAll(PDO::FETCH_ASSOC);
            if ($rows === []) {
                break;
            }
            $last = (int)end($rows)['row_id'];
            $held = self::heldStreams($to, $rows);
            $new = [];
            $wanted = [];
            foreach ($rows as $row) {
                $key = $row['server'] . "\n" . $row['record_id'];
                $testId = null;
                if ($row['test_id'] !== null && $row['test_client'] !== null) {
                    $testId = $copiedIds[(int)$row['test_id']] ?? null;
                    if ($testId === null) {
                        $findTest->execute([$row['test_client'], $row['test_arrival']]);
                        $found = $findTest->fetchColumn();
                        $findTest->closeCursor();
                        $testId = $found === false ? null : (int)$found;
                    }
                }
                if (!array_key_exists($key, $held)) {
                    $new[] = array_intersect_key($row, array_flip(Streams::COLUMNS));
                }
                if ($testId !== null && ($held[$key] ?? null) === null) {
                    $wanted[] = [$testId, $row];
                }
            }
            foreach (array_chunk($new, self::STREAMS_PER_READ / 2) as $chunk) {
                self::insert($to, 'streams', $chunk);
                $streams += count($chunk);
            }
            foreach ($wanted as [$testId, $row]) {
                foreach ([$testId, $row['server'], (int)$row['record_id'], $testId] as $i => $value) {
                    $take->bindValue($i + 1, $value, is_int($value) ? PDO::PARAM_INT : PDO::PARAM_STR);
                }
                $take->execute();
                if ($take->rowCount() !== 1) {
                    continue;
                }
                $carry->bindValue(1, $row['test_sent_bps'], $row['test_sent_bps'] === null
                    ? PDO::PARAM_NULL : PDO::PARAM_INT);
                $carry->bindValue(2, $row['test_received_share'] === null ? null
                    : sprintf('%.17g', (float)$row['test_received_share']),
                    $row['test_received_share'] === null ? PDO::PARAM_NULL : PDO::PARAM_STR);
                $carry->bindValue(3, $testId, PDO::PARAM_INT);
                $carry->execute();
                ++$matches;
            }
        }
        $upsert = $to->prepare('INSERT INTO stream_cursors (url, last_id) VALUES (?, ?)
            ON CONFLICT (url) DO UPDATE SET last_id = CASE WHEN excluded.last_id > stream_cursors.last_id
                THEN excluded.last_id ELSE stream_cursors.last_id END');
        foreach ($from->query('SELECT url, last_id FROM stream_cursors')->fetchAll(PDO::FETCH_ASSOC) as $cursor) {
            $upsert->bindValue(1, (string)$cursor['url']);
            $upsert->bindValue(2, (int)$cursor['last_id'], PDO::PARAM_INT);
            $upsert->execute();
        }
        return ['streams' => $streams, 'matches' => $matches];
    }

    /**
     * The target's streams among `$rows` (by server and record id), each
     * with the test it matched or null.
     *
     * @param non-empty-list<array<string, mixed>> $rows
     * @return array<string, ?int> by "server\nrecord_id"
     */
    private static function heldStreams(PDO $to, array $rows): array
    {
        $find = $to->prepare('SELECT server, record_id, test_id FROM streams WHERE '
            . implode(' OR ', array_fill(0, count($rows), '(server = ? AND record_id = ?)')));
        $n = 0;
        foreach ($rows as $row) {
            $find->bindValue(++$n, (string)$row['server']);
            $find->bindValue(++$n, (int)$row['record_id'], PDO::PARAM_INT);
        }
        $find->execute();
        $held = [];
        foreach ($find->fetchAll(PDO::FETCH_ASSOC) as $row) {
            $held[$row['server'] . "\n" . $row['record_id']] = $row['test_id'] === null ? null : (int)$row['test_id'];
        }
        return $held;
    }

    /**
     * @param non-empty-list<array<string, mixed>> $rows rows with the same columns
     * @return ?int the new row's id, when asked for
     */
    private static function insert(PDO $to, string $table, array $rows, bool $newId = false): ?int
    {
        $columns = array_keys($rows[0]);
        foreach ($columns as $column) {
            if (preg_match('/^[a-z_][a-z0-9_]*$/', $column) !== 1) {
                throw new \RuntimeException("unexpected column name in $table");
            }
        }
        $row = '(' . implode(', ', array_fill(0, count($columns), '?')) . ')';
        $returning = $newId && !Database::isSqlite($to) ? ' RETURNING id' : '';
        $insert = $to->prepare("INSERT INTO $table (" . implode(', ', $columns) . ') VALUES '
            . implode(', ', array_fill(0, count($rows), $row)) . $returning);
        $n = 0;
        foreach ($rows as $values) {
            foreach ($columns as $column) {
                $value = $values[$column];
                if (is_resource($value)) {
                    $value = stream_get_contents($value);  // PostgreSQL's bytea
                }
                $type = match (true) {
                    $column === 'log' => PDO::PARAM_LOB,
                    $value === null => PDO::PARAM_NULL,
                    is_int($value) => PDO::PARAM_INT,
                    default => PDO::PARAM_STR,
                };
                // Floats as text of full precision: the same value in every store.
                $insert->bindValue(++$n, is_float($value) ? sprintf('%.17g', $value) : $value, $type);
            }
        }
        $insert->execute();
        if (!$newId) {
            return null;
        }
        return $returning === '' ? (int)$to->lastInsertId() : (int)$insert->fetchColumn();
    }
}
