<?php
// The question a list page or an export asks: client address (exact, or a
// prefix when it ends with "*"), a range of UTC dates, verified or not, a
// page. Each test comes with the stream it was matched with, if any. Read from the
// query string, checked, and turned into SQL with placeholders only.
declare(strict_types=1);

namespace Results;

use PDO;

final class BadQuery extends \RuntimeException
{
}

final class Query
{
    public const PAGE_SIZE = 50;
    public const MAX_DAYS = 366;
    // An arrival's UTC day, as the overview's index holds it.
    public const DAY = 'substr(arrival, 1, 10)';
    private const EXPORT_CHUNK = 200;
    private const INTERVAL_CHUNK = 2000;
    private const SUMMARY_COLUMNS = 'id, arrival, client_address, file_name, content_type, log_size, parsed,
        local_address, local_port, peer_address, peer_port, summary_start, summary_end, summary_bytes,
        summary_bits_per_second, summary_jitter_ms, summary_lost, summary_total,
        server, record_id, client, network, rate_bps, seconds, started, ended, ending, datagrams_sent, bytes_sent';
    // Each test with its stream (at most one: streams_by_test is unique).
    private const TESTS = 'tests LEFT JOIN streams ON streams.test_id = tests.id';

    private function __construct(
        public readonly string $address,
        public readonly string $from,
        public readonly string $to,
        public readonly int $page,
        public readonly string $verified = '',
    ) {
    }

    /** @param array<string, mixed> $get */
    public static function fromRequest(array $get): self
    {
        $text = function (string $key) use ($get): string {
            $value = $get[$key] ?? '';
            if (!is_string($value)) {
                throw new BadQuery("$key: one value expected");
            }
            return trim($value);
        };
        $address = $text('address');
        if ($address !== '' && preg_match('/^[0-9A-Fa-f.:]{1,45}\*?$|^\*$/', $address) !== 1) {
            throw new BadQuery('address: digits, letters a-f, "." and ":" only, optionally ending with "*"');
        }
        $from = $text('from');
        $to = $text('to');
        foreach (['from' => $from, 'to' => $to] as $key => $date) {
            if ($date !== '' && !self::isDate($date)) {
                throw new BadQuery("$key: a date as YYYY-MM-DD expected");
            }
        }
        $verified = $text('verified');
        if (!in_array($verified, ['', 'yes', 'no'], true)) {
            throw new BadQuery('verified: yes or no expected');
        }
        $page = $text('page');
        if ($page !== '' && preg_match('/^[1-9][0-9]{0,6}$/', $page) !== 1) {
            throw new BadQuery('page: a number from 1 expected');
        }
        return new self($address, $from, $to, $page === '' ? 1 : (int)$page, $verified);
    }

    public static function nextDay(string $date): string
    {
        return (new \DateTimeImmutable($date . 'T00:00:00Z'))->modify('+1 day')->format('Y-m-d');
    }

    /**
     * The same question over a range of days that the overview can draw:
     * `to` defaults to today (UTC), `from` to 29 days before `to`; at most
     * MAX_DAYS days.
     */
    public function daysRange(int $now): self
    {
        $to = $this->to !== '' ? $this->to : gmdate('Y-m-d', $now);
        $from = $this->from !== '' ? $this->from
            : (new \DateTimeImmutable($to . 'T00:00:00Z'))->modify('-29 days')->format('Y-m-d');
        if ($from > $to) {
            throw new BadQuery('from: a date not after to expected');
        }
        $first = new \DateTimeImmutable($from . 'T00:00:00Z');
        $days = (int)$first->diff(new \DateTimeImmutable($to . 'T00:00:00Z'))->days;
        if ($days >= self::MAX_DAYS) {
            throw new BadQuery('at most ' . self::MAX_DAYS . ' days at once');
        }
        return new self($this->address, $from, $to, 1);
    }

    private static function isDate(string $text): bool
    {
        return preg_match('/^(\d{4})-(\d{2})-(\d{2})$/', $text, $m) === 1
            && checkdate((int)$m[2], (int)$m[3], (int)$m[1]);
    }

    /** The query string of this question on another page ("" keys left out). */
    public function queryString(?int $page = null): string
    {
        $page ??= $this->page;
        $pairs = array_filter(
            ['address' => $this->address, 'from' => $this->from, 'to' => $this->to, 'verified' => $this->verified,
             'page' => $page > 1 ? (string)$page : ''],
            fn (string $v) => $v !== ''
        );
        return $pairs === [] ? '' : '?' . http_build_query($pairs, '', '&', PHP_QUERY_RFC3986);
    }

    /** @return array{0: string, 1: list<string>} the WHERE clause and its values */
    public function where(): array
    {
        [$conditions, $values] = $this->addressConditions();
        if ($this->verified !== '') {
            $conditions[] = 'streams.row_id IS ' . ($this->verified === 'yes' ? 'NOT NULL' : 'NULL');
        }
        if ($this->from !== '') {
            $conditions[] = 'arrival >= ?';
            $values[] = $this->from . 'T00:00:00';
        }
        // The day after the last (none after 9999-12-31: no upper bound).
        if ($this->to !== '' && $this->to !== '9999-12-31') {
            $conditions[] = 'arrival < ?';
            $values[] = self::nextDay($this->to) . 'T00:00:00';
        }
        return [$conditions === [] ? '1 = 1' : implode(' AND ', $conditions), $values];
    }

    /**
     * The overview's WHERE clause: the address as where(), the days by the
     * day of the arrival (the overview's index holds that day).
     *
     * @return array{0: string, 1: list<string>}
     */
    public function whereDays(): array
    {
        [$conditions, $values] = $this->addressConditions();
        $conditions[] = self::DAY . ' >= ? AND ' . self::DAY . ' <= ?';
        array_push($values, $this->from, $this->to);
        return [implode(' AND ', $conditions), $values];
    }

    /**
     * The streams' WHERE clause: the address as the client's, the days as
     * the days the streams started.
     *
     * @return array{0: string, 1: list<string>}
     */
    public function whereStreams(): array
    {
        [$conditions, $values] = $this->addressConditions('client');
        if ($this->from !== '') {
            $conditions[] = 'started >= ?';
            $values[] = $this->from . 'T00:00:00';
        }
        if ($this->to !== '' && $this->to !== '9999-12-31') {
            $conditions[] = 'started < ?';
            $values[] = self::nextDay($this->to) . 'T00:00:00';
        }
        return [$conditions === [] ? '1 = 1' : implode(' AND ', $conditions), $values];
    }

    /**
     * One page of the streams that never reported: no upload matched and
     * ended before `$endedBefore`; newest first.
     *
     * @return array{0: list<array<string, int|string>>, 1: bool} the streams and whether a later page exists
     */
    public function unreported(PDO $pdo, string $endedBefore): array
    {
        [$where, $values] = $this->whereStreams();
        $statement = $pdo->prepare(
            "SELECT server, record_id, client, network, rate_bps, seconds, started, ended, ending, datagrams_sent,
                bytes_sent FROM streams WHERE test_id IS NULL AND ended < ? AND $where
             ORDER BY started DESC, row_id DESC LIMIT ? OFFSET ?"
        );
        $values = array_merge([$endedBefore], $values, [self::PAGE_SIZE + 1, ($this->page - 1) * self::PAGE_SIZE]);
        self::bindAll($statement, $values);
        $statement->execute();
        $rows = array_map([self::class, 'streamFromRow'], $statement->fetchAll());
        return [array_slice($rows, 0, self::PAGE_SIZE), count($rows) > self::PAGE_SIZE];
    }

    /** @return array{0: list<string>, 1: list<string>} */
    private function addressConditions(string $column = 'client_address'): array
    {
        $conditions = [];
        $values = [];
        if ($this->address !== '' && $this->address !== '*') {
            if (str_ends_with($this->address, '*')) {
                // A range rather than LIKE, so the address index serves it.
                $prefix = substr($this->address, 0, -1);
                $conditions[] = "$column >= ? AND $column < ?";
                array_push($values, $prefix, $prefix . "\x7f");
            } else {
                $conditions[] = "$column = ?";
                $values[] = $this->address;
            }
        }
        return [$conditions, $values];
    }

    /**
     * One page of tests, newest first, without their intervals.
     *
     * @return array{0: list<array<string, mixed>>, 1: bool} the rows and whether a later page exists
     */
    public function page(PDO $pdo): array
    {
        [$where, $values] = $this->where();
        $statement = $pdo->prepare(
            'SELECT ' . self::SUMMARY_COLUMNS . ' FROM ' . self::TESTS . " WHERE $where
             ORDER BY arrival DESC, id DESC LIMIT ? OFFSET ?"
        );
        $values[] = self::PAGE_SIZE + 1;
        $values[] = ($this->page - 1) * self::PAGE_SIZE;
        self::bindAll($statement, $values);
        $statement->execute();
        $rows = array_map([self::class, 'testFromRow'], $statement->fetchAll());
        $more = count($rows) > self::PAGE_SIZE;
        return [array_slice($rows, 0, self::PAGE_SIZE), $more];
    }

    /**
     * Every matching test without its intervals, newest first, read a
     * chunk at a time: an export of any size holds one chunk in memory.
     * The intervals of each come from intervals().
     *
     * @return \Generator<array<string, mixed>>
     */
    public function each(PDO $pdo): \Generator
    {
        [$where, $values] = $this->where();
        $after = null;
        while (true) {
            $sql = 'SELECT ' . self::SUMMARY_COLUMNS . ' FROM ' . self::TESTS . " WHERE $where";
            $chunkValues = $values;
            if ($after !== null) {
                $sql .= ' AND (arrival < ? OR (arrival = ? AND id < ?))';
                array_push($chunkValues, $after['arrival'], $after['arrival'], $after['id']);
            }
            $sql .= ' ORDER BY arrival DESC, id DESC LIMIT ' . self::EXPORT_CHUNK;
            $statement = $pdo->prepare($sql);
            self::bindAll($statement, $chunkValues);
            $statement->execute();
            $tests = array_map([self::class, 'testFromRow'], $statement->fetchAll());
            if ($tests === []) {
                return;
            }
            yield from $tests;
            if (count($tests) < self::EXPORT_CHUNK) {
                return;
            }
            $after = end($tests);
        }
    }

    /**
     * The intervals of one test in order, read a chunk at a time, so a
     * test of any length is never in memory whole (PostgreSQL's client
     * would otherwise receive a whole result at once).
     *
     * @return \Generator<array<string, int|float>>
     */
    public static function intervals(PDO $pdo, int $id): \Generator
    {
        $statement = $pdo->prepare(
            'SELECT seq, start_s, end_s, bytes, bits_per_second, jitter_ms, lost, total
             FROM intervals WHERE test_id = ? AND seq > ? ORDER BY seq LIMIT ' . self::INTERVAL_CHUNK
        );
        $after = -1;
        do {
            $statement->bindValue(1, $id, PDO::PARAM_INT);
            $statement->bindValue(2, $after, PDO::PARAM_INT);
            $statement->execute();
            $rows = $statement->fetchAll();
            $statement->closeCursor();
            foreach ($rows as $r) {
                yield self::intervalFromRow($r);
            }
            if ($rows !== []) {
                $after = (int)end($rows)['seq'];
            }
        } while (count($rows) === self::INTERVAL_CHUNK);
    }

    /** How many intervals a test has. */
    public static function intervalCount(PDO $pdo, int $id): int
    {
        $statement = $pdo->prepare('SELECT COUNT(*) FROM intervals WHERE test_id = ?');
        $statement->bindValue(1, $id, PDO::PARAM_INT);
        $statement->execute();
        return (int)$statement->fetchColumn();
    }

    /** One test with its intervals, or null. */
    public static function one(PDO $pdo, int $id): ?array
    {
        $statement = $pdo->prepare('SELECT ' . self::SUMMARY_COLUMNS . ' FROM ' . self::TESTS . ' WHERE id = ?');
        $statement->bindValue(1, $id, PDO::PARAM_INT);
        $statement->execute();
        $row = $statement->fetch();
        if ($row === false) {
            return null;
        }
        $test = self::testFromRow($row);
        $test['intervals'] = iterator_to_array(self::intervals($pdo, $id), false);
        return $test;
    }

    /** The stored log, byte for byte, or null. */
    public static function log(PDO $pdo, int $id): ?string
    {
        $statement = $pdo->prepare('SELECT log FROM tests WHERE id = ?');
        $statement->bindValue(1, $id, PDO::PARAM_INT);
        $statement->execute();
        $log = $statement->fetchColumn();
        if ($log === false) {
            return null;
        }
        // PostgreSQL hands a bytea over as a stream.
        return is_resource($log) ? stream_get_contents($log) : (string)$log;
    }

    /**
     * @param array<string, mixed> $r
     * @return array<string, int|float>
     */
    private static function intervalFromRow(array $r): array
    {
        return [
            'start' => (float)$r['start_s'],
            'end' => (float)$r['end_s'],
            'bytes' => (int)$r['bytes'],
            'bits_per_second' => (float)$r['bits_per_second'],
            'jitter_ms' => (float)$r['jitter_ms'],
            'lost' => (int)$r['lost'],
            'total' => (int)$r['total'],
        ];
    }

    /** @param array<string, mixed> $row */
    private static function testFromRow(array $row): array
    {
        $summary = null;
        if ($row['summary_end'] !== null) {
            $summary = [
                'start' => (float)$row['summary_start'],
                'end' => (float)$row['summary_end'],
                'bytes' => (int)$row['summary_bytes'],
                'bits_per_second' => (float)$row['summary_bits_per_second'],
                'jitter_ms' => (float)$row['summary_jitter_ms'],
                'lost' => (int)$row['summary_lost'],
                'total' => (int)$row['summary_total'],
            ];
        }
        $peer = null;
        if ($row['peer_address'] !== null) {
            $peer = [
                'local_address' => (string)$row['local_address'],
                'local_port' => (int)$row['local_port'],
                'peer_address' => (string)$row['peer_address'],
                'peer_port' => (int)$row['peer_port'],
            ];
        }
        return [
            'id' => (int)$row['id'],
            'arrival' => (string)$row['arrival'],
            'client_address' => (string)$row['client_address'],
            'file_name' => (string)$row['file_name'],
            'content_type' => (string)$row['content_type'],
            'log_size' => (int)$row['log_size'],
            'parsed' => (int)$row['parsed'] === 1,
            'peer' => $peer,
            'summary' => $summary,
            'stream' => $row['record_id'] === null ? null : self::streamFromRow($row),
        ];
    }

    /**
     * A stream as the test servers wrote it.
     *
     * @param array<string, mixed> $row
     * @return array<string, int|string>
     */
    public static function streamFromRow(array $row): array
    {
        $stream = [
            'server' => (string)$row['server'],
            'id' => (int)$row['record_id'],
            'client' => (string)$row['client'],
            'network' => (string)$row['network'],
            'rate_bps' => (int)$row['rate_bps'],
            'seconds' => (int)$row['seconds'],
            'started' => (string)$row['started'],
            'ended' => (string)$row['ended'],
            'end' => (string)$row['ending'],
        ];
        foreach (['datagrams_sent', 'bytes_sent'] as $key) {
            if ($row[$key] !== null) {
                $stream[$key] = (int)$row[$key];
            }
        }
        return $stream;
    }

    /** @param list<int|string> $values */
    private static function bindAll(\PDOStatement $statement, array $values): void
    {
        foreach ($values as $i => $value) {
            $statement->bindValue($i + 1, $value, is_int($value) ? PDO::PARAM_INT : PDO::PARAM_STR);
        }
    }
}
