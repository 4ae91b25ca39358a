<?php
// Writes one upload: a row of `tests` and one row per report interval, in
// one transaction, so a test is stored whole or not at all. The log is
// read and the statements made before the transaction begins, so the
// store is held only while it is written; the texts stored follow Text's
// rule.
declare(strict_types=1);

namespace Results;

use PDO;

final class Store
{
    public const TEST_COLUMNS = 'arrival, client_address, file_name, content_type, log_size, log, parsed,
        local_address, local_port, peer_address, peer_port, summary_start, summary_end, summary_bytes,
        summary_bits_per_second, summary_jitter_ms, summary_lost, summary_total, sent_bps, received_share';
    // A log of more intervals than this (a test of over 15 minutes, or a
    // flood) is a large write, queued behind the other large ones.
    private const LARGE_INTERVALS = 1000;

    /**
     * Stores an upload; with `$match`, matches it with the stream that
     * reached its address (Streams), a step whose failure is logged and
     * never fails the upload.
     *
     * @param array{name: string, content_type: string, log: string, client_address: string, arrival: string} $upload
     */
    public static function add(PDO $pdo, array $upload, bool $match = false): int
    {
        $report = IperfLog::parse($upload['log']);
        $peer = $report['peer'];
        $summary = $report['summary'];
        $address = fn (?string $a): ?string => $a === null ? null : Text::clean($a, Text::ADDRESS_BYTES);

        $client = Text::clean($upload['client_address'], Text::ADDRESS_BYTES);
        $values = [
            $upload['arrival'], $client,
            Text::clean($upload['name'], Text::FILE_NAME_BYTES),
            Text::clean($upload['content_type'], Text::CONTENT_TYPE_BYTES),
            strlen($upload['log']), $upload['log'], $report['parsed'] ? 1 : 0,
            $address($peer['local_address'] ?? null), $peer['local_port'] ?? null,
            $address($peer['peer_address'] ?? null), $peer['peer_port'] ?? null,
            $summary['start'] ?? null, $summary['end'] ?? null, $summary['bytes'] ?? null,
            $summary['bits_per_second'] ?? null, $summary['jitter_ms'] ?? null,
            $summary['lost'] ?? null, $summary['total'] ?? null,
        ];
        $sqlite = Database::isSqlite($pdo);
        // Compiled before the transaction: on SQLite the writers' lock is
        // held only for the writes themselves.
        $write = $sqlite ? self::sqliteWriter($pdo) : self::postgresqlWriter($pdo);
        return Database::writeTransaction($pdo, function () use ($pdo, $upload, $report, $summary, $values, $match,
            $client, $write) {
            // The stream is looked up first, so the test goes in with its
            // stream's rate in one write.
            $which = "from $client at {$upload['arrival']}";
            $stream = $match ? self::inSavepoint($pdo, 'look-up', fn () => Streams::streamFor($pdo, $client,
                $upload['arrival']), $which) : null;
            $sent = $stream['rate_bps'] ?? null;
            $values[] = $sent;
            $values[] = $sent === null || !isset($summary['bits_per_second']) ? null
                : $summary['bits_per_second'] / $sent;
            $id = $write($values, $report['intervals']);
            if ($stream !== null) {
                $taken = self::inSavepoint($pdo, 'take', fn () => Streams::take($pdo, $stream['row_id'], $id),
                    $which);
                if ($taken !== true) {
                    // Another upload took it between the look and now.
                    $pdo->prepare('UPDATE tests SET sent_bps = NULL, received_share = NULL WHERE id = ?')
                        ->execute([$id]);
                }
            }
            return $id;
        }, count($report['intervals']) > self::LARGE_INTERVALS);
    }

    /**
     * SQLite's writes of a test: its row, then one prepared insert run
     * for each interval (SQLite runs in this process: a statement run
     * again costs less than a long one parsed).
     *
     * @return \Closure(list<mixed>, list<array<string, int|float>>): int
     */
    private static function sqliteWriter(PDO $pdo): \Closure
    {
        $test = $pdo->prepare('INSERT INTO tests (' . self::TEST_COLUMNS . ') VALUES ('
            . implode(', ', array_fill(0, 20, '?')) . ')');
        $interval = $pdo->prepare('INSERT INTO intervals (test_id, seq, start_s, end_s, bytes, bits_per_second,
            jitter_ms, lost, total) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)');
        return function (array $values, array $intervals) use ($pdo, $test, $interval): int {
            self::bindTest($test, $values);
            $test->execute();
            $id = (int)$pdo->lastInsertId();
            foreach ($intervals as $seq => $r) {
                $interval->execute([$id, $seq, self::number($r['start']), self::number($r['end']), $r['bytes'],
                    self::number($r['bits_per_second']), self::number($r['jitter_ms']), $r['lost'], $r['total']]);
            }
            return $id;
        };
    }

    /**
     * PostgreSQL's writes of a test: one call of the database's own
     * results_add_test (its statements planned once per connection) for
     * the row and all its intervals, which travel as one array a column.
     *
     * @return \Closure(list<mixed>, list<array<string, int|float>>): int
     */
    private static function postgresqlWriter(PDO $pdo): \Closure
    {
        $statement = $pdo->prepare('SELECT results_add_test(' . implode(', ', array_fill(0, 28, '?')) . ')');
        return function (array $values, array $intervals) use ($statement): int {
            self::bindTest($statement, $values);
            $columns = [[], [], [], [], [], [], [], []];
            foreach ($intervals as $seq => $r) {
                $columns[0][] = $seq;
                $columns[1][] = self::number($r['start']);
                $columns[2][] = self::number($r['end']);
                $columns[3][] = $r['bytes'];
                $columns[4][] = self::number($r['bits_per_second']);
                $columns[5][] = self::number($r['jitter_ms']);
                $columns[6][] = $r['lost'];
                $columns[7][] = $r['total'];
            }
            foreach ($columns as $i => $column) {
                // Numbers only: an array literal needs no quoting.
                $statement->bindValue(21 + $i, '{' . implode(',', $column) . '}', PDO::PARAM_STR);
            }
            $statement->execute();
            $id = (int)$statement->fetchColumn();
            $statement->closeCursor();
            return $id;
        };
    }

    /** @param list<mixed> $values a test row's values, in TEST_COLUMNS' order */
    private static function bindTest(\PDOStatement $statement, array $values): void
    {
        foreach ($values as $i => $value) {
            $type = match (true) {
                $i === 5 => PDO::PARAM_LOB,
                $value === null => PDO::PARAM_NULL,
                is_int($value) => PDO::PARAM_INT,
                default => PDO::PARAM_STR,
            };
            $statement->bindValue($i + 1, is_float($value) ? self::number($value) : $value, $type);
        }
    }

    /**
     * A step of matching in a savepoint of its own (PostgreSQL ends a
     * transaction at its first error otherwise): its failure (other than
     * a lost connection) undoes that step alone, is logged, and gives
     * null; the upload is stored all the same.
     *
     * @template T
     * @param \Closure(): T $step
     * @return T|null
     */
    private static function inSavepoint(PDO $pdo, string $what, \Closure $step, string $upload): mixed
    {
        if (Database::isSqlite($pdo)) {
            // A failed statement leaves an SQLite transaction as it was:
            // no savepoint needed, and none paid for on every upload.
            try {
                return $step();
            } catch (\PDOException $e) {
                error_log("results: the upload $upload is stored without its stream: matching failed ($what): "
                    . $e->getMessage());
                return null;
            }
        }
        try {
            // Never released: the commit ends it with the transaction, and
            // a round trip of each step's two is saved (a later savepoint of
            // the same name is the one a rollback goes back to).
            $pdo->exec('SAVEPOINT upload_match');
            try {
                return $step();
            } catch (\PDOException $e) {
                if (Database::connectionLost($e)) {
                    throw $e;
                }
                $pdo->exec('ROLLBACK TO SAVEPOINT upload_match');
                throw $e;
            }
        } catch (\PDOException $e) {
            if (Database::connectionLost($e)) {
                throw $e;
            }
            error_log("results: the upload $upload is stored without its stream: matching failed ($what): "
                . $e->getMessage());
            return null;
        }
    }

    // Floats go in as text of full precision: the same in every locale.
    private static function number(float $value): string
    {
        return sprintf('%.17g', $value);
    }
}
