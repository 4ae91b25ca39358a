<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Database;
use Results\Overview;
use Results\Purge;
use Results\Query;
use Results\Settings;
use Results\Store;
use Results\StreamRecord;
use Results\Streams;

/**
 * Uploads matched with the test servers' streams, and the streams in the
 * overview and the purge, on SQLite and on the PostgreSQL that
 * RESULTS_TEST_PGSQL_DSN names (tests/results_server/phpunit_postgresql_test.py
 * starts one; without it the PostgreSQL cases are skipped, said so).
 *
 * @group database
 */
final class StreamsTest extends TestCase
{
    private string $dir;
    private string|false $previousLog;

    protected function setUp(): void
    {
        $this->dir = sys_get_temp_dir() . '/results-streams-' . bin2hex(random_bytes(6));
        mkdir($this->dir, 0700);
        $this->previousLog = ini_set('error_log', $this->dir . '/errors');
    }

    protected function tearDown(): void
    {
        ini_set('error_log', (string)$this->previousLog);
        foreach (glob($this->dir . '/{,.}*', GLOB_BRACE) as $file) {
            if (is_file($file)) {
                unlink($file);
            }
        }
        rmdir($this->dir);
    }

    /** @return array<string, array{string}> */
    public static function databases(): array
    {
        return ['SQLite' => ['sqlite'], 'PostgreSQL' => ['pgsql']];
    }

    /** A new empty store on `$database`, and its DSN. */
    private function store(string $database): array
    {
        if ($database === 'sqlite') {
            $dsn = 'sqlite:' . $this->dir . '/results.sqlite';
        } else {
            $admin = (string)getenv('RESULTS_TEST_PGSQL_DSN');
            if ($admin === '') {
                $this->markTestSkipped('PostgreSQL: RESULTS_TEST_PGSQL_DSN is not set');
            }
            $name = 'streams_' . bin2hex(random_bytes(6));
            (new PDO($admin))->exec("CREATE DATABASE $name");
            $dsn = preg_replace('/dbname=[^;]*/', "dbname=$name", $admin);
        }
        file_put_contents($this->dir . '/results.ini', "dsn=$dsn\n");
        return [Database::openDsn($dsn), $dsn];
    }

    private static function stream(int $id, string $client, string $started, string $ended, string $server = 'ts1'): array
    {
        return StreamRecord::parse(json_encode(['id' => $id, 'server' => $server, 'client' => $client,
            'network' => 'KELM-FTTX', 'rate_bps' => 20000000, 'seconds' => 10,
            'started' => "2026-12-17T$started", 'ended' => "2026-12-17T$ended", 'end' => 'completed']));
    }

    private static function upload(PDO $pdo, string $client, string $arrival, bool $match = true): int
    {
        $log = "[  3] 0.0-10.0 sec  23.8 MBytes  20.0 Mbits/sec   0.020 ms    0/17007 (0%)\r\n";
        return Store::add($pdo, ['name' => 'a.log', 'content_type' => 'text/plain', 'log' => $log,
            'client_address' => $client, 'arrival' => "2026-12-17T$arrival"], $match);
    }

    /** @return array<int, int> test id => the record id of its stream */
    private static function matchesOf(PDO $pdo): array
    {
        $rows = $pdo->query('SELECT test_id, record_id FROM streams WHERE test_id IS NOT NULL ORDER BY test_id')
            ->fetchAll();
        return array_combine(array_map('intval', array_column($rows, 'test_id')),
            array_map('intval', array_column($rows, 'record_id')));
    }

    /**
     * Streams (id, client, started, ended), uploads in order of arrival
     * (client, arrival), and which stream each upload matches (0: none).
     *
     * @return array<string, array{list<array{int, string, string, string}>, list<array{string, string}>, list<int>}>
     */
    private static function cases(): array
    {
        $a = '203.0.113.2';
        $b = '203.0.113.3';
        $s1 = [1, $a, '10:00:00.000000Z', '10:00:10.000000Z'];
        return [
            'inside the stream' => [[$s1], [[$a, '10:00:05.000000Z']], [1]],
            'at its start' => [[$s1], [[$a, '10:00:00.000000Z']], [1]],
            'a microsecond before its start' => [[$s1], [[$a, '09:59:59.999999Z']], [0]],
            'at its end and 120 s' => [[$s1], [[$a, '10:02:10.000000Z']], [1]],
            'a microsecond later' => [[$s1], [[$a, '10:02:10.000001Z']], [0]],
            'another address' => [[$s1], [[$b, '10:00:11.000000Z']], [0]],
            'two uploads in one window: the first' => [[$s1], [[$a, '10:00:11.000000Z'], [$a, '10:00:40.000000Z']],
                [1, 0]],
            'two streams hold the upload: the latest' => [[$s1, [2, $a, '10:00:30.000000Z', '10:00:40.000000Z']],
                [[$a, '10:00:41.000000Z']], [2]],
            'a repeat run: each upload its stream' => [[$s1, [2, $a, '10:00:30.000000Z', '10:00:40.000000Z']],
                [[$a, '10:00:11.000000Z'], [$a, '10:00:41.000000Z']], [1, 2]],
            'a later upload takes the older stream left' => [
                [$s1, [2, $a, '10:00:30.000000Z', '10:00:40.000000Z']],
                [[$a, '10:00:35.000000Z'], [$a, '10:00:41.000000Z']], [2, 1]],
            'two customers at once' => [[$s1, [2, $b, '10:00:01.000000Z', '10:00:11.000000Z']],
                [[$b, '10:00:12.000000Z'], [$a, '10:00:12.000000Z']], [2, 1]],
        ];
    }

    /** @return array<string, array{string, string, list, list, list<int>}> */
    public static function matchingCases(): array
    {
        $all = [];
        foreach (self::databases() as $dbName => [$database]) {
            foreach (['uploads first' => true, 'streams first' => false] as $orderName => $uploadsFirst) {
                foreach (self::cases() as $name => [$streams, $uploads, $want]) {
                    $all["$dbName, $orderName: $name"] = [$database, $uploadsFirst, $streams, $uploads, $want];
                }
            }
        }
        return $all;
    }

    /**
     * The same matches whichever arrives first: matched when the upload
     * arrives, or when the collector stores the stream.
     *
     * @dataProvider matchingCases
     */
    public function testUploadsMatchTheirStreams(string $database, bool $uploadsFirst, array $streams, array $uploads,
        array $want): void
    {
        [$pdo] = $this->store($database);
        $rows = array_map(fn ($s) => self::stream(...$s), $streams);
        if (!$uploadsFirst) {
            Streams::store($pdo, 'http://ts1.example', $rows, count($rows));
        }
        $ids = array_map(fn ($u) => self::upload($pdo, ...$u), $uploads);
        if ($uploadsFirst) {
            $this->assertSame(['stored' => count($rows), 'matched' => count(array_filter($want))],
                Streams::store($pdo, 'http://ts1.example', $rows, count($rows)));
        }
        $matches = self::matchesOf($pdo);
        $this->assertSame($want, array_map(fn (int $id) => $matches[$id] ?? 0, $ids));
        // Stored twice, stored once; the matches stay.
        $this->assertSame(['stored' => 0, 'matched' => 0], Streams::store($pdo, 'http://ts1.example', $rows, 9));
        $this->assertSame($matches, self::matchesOf($pdo));
        $this->assertSame(9, Streams::cursor($pdo, 'http://ts1.example'));
    }

    /** @dataProvider databases */
    public function testAnUploadIsStoredWhenMatchingFails(string $database): void
    {
        [$pdo] = $this->store($database);
        $pdo->exec('ALTER TABLE streams RENAME TO streams_gone');
        $id = self::upload($pdo, '203.0.113.2', '10:00:05.000000Z');
        $this->assertSame(1, (int)$pdo->query("SELECT COUNT(*) FROM tests WHERE id = $id")->fetchColumn());
        $this->assertStringContainsString('results: the upload from 203.0.113.2 at 2026-12-17T10:00:05.000000Z '
            . 'is stored without its stream: matching failed (look-up): ', file_get_contents($this->dir . '/errors'));
        // Without matching the table is never asked.
        self::upload($pdo, '203.0.113.2', '10:00:06.000000Z', false);
        $this->assertSame(2, (int)$pdo->query('SELECT COUNT(*) FROM tests')->fetchColumn());
    }

    /** @dataProvider databases */
    public function testAnUploadIsStoredWhenTakingItsStreamFails(string $database): void
    {
        [$pdo] = $this->store($database);
        Streams::store($pdo, 'http://ts1.example', [self::stream(1, '203.0.113.2', '10:00:00.000000Z',
            '10:00:10.000000Z')], 1);
        // The look-up finds the stream; writing the match is refused.
        if ($database === 'sqlite') {
            $pdo->exec("CREATE TRIGGER no_take BEFORE UPDATE ON streams BEGIN SELECT RAISE(ABORT, 'refused'); END");
        } else {
            $pdo->exec("CREATE FUNCTION no_take() RETURNS trigger LANGUAGE plpgsql AS
                \$\$ BEGIN RAISE EXCEPTION 'refused'; END \$\$");
            $pdo->exec('CREATE TRIGGER no_take BEFORE UPDATE ON streams FOR EACH ROW EXECUTE FUNCTION no_take()');
        }
        $id = self::upload($pdo, '203.0.113.2', '10:00:15.000000Z');
        $this->assertSame([[(string)$id, null, null]], array_map(fn ($r) => array_map(
            fn ($v) => $v === null ? null : (string)$v, array_values($r)),
            $pdo->query('SELECT id, sent_bps, received_share FROM tests')->fetchAll()));
        // The test as written before the refusal, whole.
        $this->assertSame(17007, (int)$pdo->query("SELECT summary_total FROM tests WHERE id = $id")->fetchColumn());
        $this->assertSame([], self::matchesOf($pdo));
        $this->assertStringContainsString('results: the upload from 203.0.113.2 at 2026-12-17T10:00:15.000000Z '
            . 'is stored without its stream: matching failed (take): ', file_get_contents($this->dir . '/errors'));
    }

    /** @dataProvider databases */
    public function testTheOverviewCountsVerificationPerDay(string $database): void
    {
        [$pdo] = $this->store($database);
        // Three streams at 20 Mbit/s: two reach an upload (one at 20, one
        // at 10 Mbit/s received), one never reports; one upload without.
        Streams::store($pdo, 'http://ts1.example', [
            self::stream(1, '203.0.113.2', '10:00:00.000000Z', '10:00:10.000000Z'),
            self::stream(2, '203.0.113.3', '10:00:00.000000Z', '10:00:10.000000Z'),
            self::stream(3, '203.0.113.4', '10:00:00.000000Z', '10:00:10.000000Z'),
        ], 3);
        self::upload($pdo, '203.0.113.2', '10:00:11.000000Z');
        $half = "[  3] 0.0-10.0 sec  11.9 MBytes  10.0 Mbits/sec   0.020 ms    0/8503 (0%)\r\n";
        Store::add($pdo, ['name' => 'a.log', 'content_type' => 'text/plain', 'log' => $half,
            'client_address' => '203.0.113.3', 'arrival' => '2026-12-17T10:00:12.000000Z'], true);
        self::upload($pdo, '198.51.100.9', '10:00:13.000000Z');
        $query = Query::fromRequest(['from' => '2026-12-16', 'to' => '2026-12-17'])->daysRange(0);
        [$before, $day] = Overview::days($pdo, $query, '2026-12-17T11:00:00.000000Z');
        $this->assertSame(['verified' => 2, 'unverified' => 1, 'unreported' => 1, 'ratio_median' => 0.5,
            'ratio_p10' => 0.5], array_intersect_key($day, array_flip(['verified', 'unverified', 'unreported',
            'ratio_median', 'ratio_p10'])));
        $this->assertSame([0, 0, null], [$before['verified'], $before['unreported'], $before['ratio_median']]);
        // A stream that ended after the time given is not yet unreported; an address filter holds for streams too.
        $this->assertSame(0, Overview::days($pdo, $query, '2026-12-17T10:00:05.000000Z')[1]['unreported']);
        $only = Query::fromRequest(['from' => '2026-12-17', 'to' => '2026-12-17', 'address' => '203.0.113.2'])
            ->daysRange(0);
        $this->assertSame([1, 0, 0, 1.0], array_values(array_intersect_key(
            Overview::days($pdo, $only, '2026-12-17T11:00:00.000000Z')[0],
            array_flip(['verified', 'unverified', 'unreported', 'ratio_median']))));
    }

    /** @dataProvider databases */
    public function testThePurgeTakesStreamsWithTheirTestsAndAlone(string $database): void
    {
        [$pdo] = $this->store($database);
        Streams::store($pdo, 'http://ts1.example', [
            self::stream(1, '203.0.113.2', '10:00:00.000000Z', '10:00:10.000000Z'),
            self::stream(2, '203.0.113.3', '10:00:00.000000Z', '10:00:10.000000Z'),
        ], 2);
        self::upload($pdo, '203.0.113.2', '10:00:11.000000Z');
        $now = gmmktime(10, 0, 0, 12, 17, 2026);
        $newer = gmdate('Y-m-d\TH:i:s', $now + 86400 * 2) . '.000000Z';
        Streams::store($pdo, 'http://ts1.example', [StreamRecord::parse(json_encode(['id' => 3, 'server' => 'ts1',
            'client' => '203.0.113.2', 'network' => 'N', 'rate_bps' => 1, 'seconds' => 1, 'started' => $newer,
            'ended' => $newer, 'end' => 'failed']))], 3);
        file_put_contents($this->dir . '/results.ini', "retention_days=1\n", FILE_APPEND);
        $this->assertSame([1, 0, 1], Purge::run($pdo, Settings::load($this->dir), $now + 86400 * 2));
        $this->assertSame([3], array_map('intval', $pdo->query('SELECT record_id FROM streams')->fetchAll(PDO::FETCH_COLUMN)));
        $this->assertSame(0, (int)$pdo->query('SELECT COUNT(*) FROM tests')->fetchColumn());
    }

    /** @dataProvider databases */
    public function testTheSizeBoundCountsStreams(string $database): void
    {
        [$pdo] = $this->store($database);
        // Streams alone, about a megabyte and a half of them: the oldest go.
        $rows = [];
        for ($i = 1; $i <= 6000; $i++) {
            $rows[] = self::stream($i, '203.0.113.' . ($i % 200), gmdate('H:i:s', $i) . '.000000Z',
                gmdate('H:i:s', $i + 10) . '.000000Z', 'ts-' . str_repeat('x', 200));
        }
        Streams::store($pdo, 'http://ts1.example', $rows, 6000);
        $before = Purge::storedBytes($pdo);
        $this->assertGreaterThan(1048576, $before);
        file_put_contents($this->dir . '/results.ini', "max_store_mb=1\n", FILE_APPEND);
        [$aged, $sized, $streams] = Purge::run($pdo, Settings::load($this->dir), time());
        $this->assertSame([0, 0], [$aged, $sized]);
        $this->assertGreaterThan(0, $streams);
        $this->assertLessThanOrEqual(1048576, Purge::storedBytes($pdo));
        $left = (int)$pdo->query('SELECT COUNT(*) FROM streams')->fetchColumn();
        $this->assertSame(6000 - $streams, $left);
        $this->assertGreaterThan(0, $left);
        // The oldest went first.
        $this->assertSame(6000 - $left + 1, (int)$pdo->query('SELECT MIN(record_id) FROM streams')->fetchColumn());
    }
}
