<?php
// The database behind the service, through PDO: SQLite in the data
// directory by default, or whatever the settings' DSN names (PostgreSQL
// for several front machines). The schema is created on first use and
// carries a version for later migrations.
declare(strict_types=1);

namespace Results;

use PDO;

/** The store cannot take or give data now (down, full, locked too long); worth asking again later. */
final class StoreUnavailable extends \RuntimeException
{
}

/**
 * The connection broke at the commit of a PostgreSQL transaction: whether
 * it committed is asked of the server, by its transaction id, once a new
 * connection is open (Database::run).
 */
final class CommitInDoubt extends \RuntimeException
{
    public function __construct(public readonly string $xid, public readonly mixed $result, \PDOException $cause)
    {
        parent::__construct('commit in doubt: ' . $cause->getMessage(), 0, $cause);
    }
}

final class Database
{
    public const SCHEMA_VERSION = 5;
    // How long a request waits for a store that is restarting before it
    // gives up; a PostgreSQL restart takes a second or two.
    public const STORE_WAIT_SECONDS = 15;
    // SQLite writers queue on a lock of their own (writeTransaction), so
    // this only covers writers of older releases and checkpoints: far above
    // any honest wait.
    private const SQLITE_BUSY_MS = 60000;

    /** @var ?\WeakMap<PDO, resource> */
    private static ?\WeakMap $writerLocks = null;
    /** @var ?\WeakMap<PDO, true> SQLite connections rolled back at the request's end */
    private static ?\WeakMap $inWrite = null;

    /**
     * The store of the settings, its schema brought up to date; with
     * `$writesOnly` (the caller works in writeTransaction alone) a kept
     * PostgreSQL connection leaves the check to the transaction's start.
     */
    public static function open(Settings $settings, bool $writesOnly = false): PDO
    {
        $dsn = $settings->dsn();
        if ($dsn === '') {
            $dsn = 'sqlite:' . $settings->dataDir . '/results.sqlite';
        }
        return self::openDsn($dsn, $writesOnly);
    }

    /** The store a PDO DSN names, its schema brought up to date (see open()). */
    public static function openDsn(string $dsn, bool $writesOnly = false): PDO
    {
        // Each PHP worker keeps its connection across requests: a new one
        // per request costs more than the upload it serves (a network
        // database's log-in; SQLite's reading of the whole schema).
        $sqlite = str_starts_with($dsn, 'sqlite:');
        $persistent = $sqlite ? self::sqliteFileKey($dsn) : true;
        $pdo = new PDO($dsn, null, null, [
            PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
            PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC,
            PDO::ATTR_EMULATE_PREPARES => false,
            PDO::ATTR_PERSISTENT => $persistent,
        ]);
        // A transaction left open by a request that ended half-way is
        // never carried on. PDO asks libpq whether one is open; SQLite's
        // is not seen by PDO when a statement began it, so it is ended
        // whether or not there is one (a look in memory).
        if ($persistent !== false && ($sqlite || $pdo->inTransaction())) {
            try {
                $pdo->exec('ROLLBACK');
            } catch (\PDOException) {
                // None open, or a broken connection with nothing to roll back.
            }
        }
        if ($pdo->getAttribute(PDO::ATTR_DRIVER_NAME) === 'pgsql') {
            // One round trip a statement (values still sent apart from the
            // SQL) instead of prepare, execute and deallocate.
            $pdo->setAttribute(PDO::PGSQL_ATTR_DISABLE_PREPARES, true);
        }
        if (self::isSqlite($pdo)) {
            // Many PHP workers write the one file: wait for the lock rather
            // than fail, and let readers go on while a writer commits.
            $pdo->exec('PRAGMA busy_timeout = ' . self::SQLITE_BUSY_MS);
            $pdo->exec('PRAGMA foreign_keys = ON');
        }
        // The schema is checked once a request on PostgreSQL, where it is
        // a round trip, and where a write transaction asks for the version
        // in the round trip of its BEGIN, so an upload needs no check of
        // its own; every time on SQLite, where it is a look in memory.
        static $checked = [];
        if ($sqlite || !($writesOnly || isset($checked[$dsn]))) {
            self::ensureSchema($pdo);
            $checked[$dsn] = true;
        }
        return $pdo;
    }

    /**
     * The key an SQLite file's kept connections go by: its device and
     * inode, so that a file put in its place (a restored copy) is opened
     * anew. A kept connection holds its file open, so no other file can
     * have that inode while it lives. False (a connection for this
     * request alone) while there is no file yet, or for a DSN that is
     * not a plain file name.
     */
    private static function sqliteFileKey(string $dsn): string|false
    {
        $path = substr($dsn, strlen('sqlite:'));
        if ($path === '' || $path[0] !== '/') {
            return false;
        }
        clearstatcache(true, $path);
        $file = @stat($path);
        return $file === false ? false : "sqlite-file:{$file['dev']}:{$file['ino']}";
    }

    /**
     * Runs `$work` on the store and gives its result. A connection that
     * broke under it (the database restarted, and this worker's kept
     * connection is dead) is opened anew and `$work` runs again: it failed
     * before its commit (a failed commit is StoreUnavailable, never run
     * again), so nothing of it is stored. A store that does not answer, or
     * breaks again while it restarts, is waited for up to
     * STORE_WAIT_SECONDS; after that, or for a store that fails otherwise,
     * StoreUnavailable. `$writesOnly`: `$work` does all it does in
     * writeTransaction (see open()).
     *
     * @template T
     * @param \Closure(PDO): T $work
     * @return T
     */
    public static function run(Settings $settings, \Closure $work, float $waitSeconds = self::STORE_WAIT_SECONDS,
        bool $writesOnly = false): mixed
    {
        $deadline = microtime(true) + $waitSeconds;
        $broke = 0;
        while (true) {
            try {
                $pdo = self::open($settings, $writesOnly);
            } catch (\PDOException $e) {
                if (!self::connectionLost($e) || microtime(true) >= $deadline) {
                    throw new StoreUnavailable('store unreachable: ' . $e->getMessage(), 0, $e);
                }
                usleep(200000);
                continue;
            }
            try {
                return $work($pdo);
            } catch (CommitInDoubt $doubt) {
                // The relay never posts again: a commit that happened must
                // be answered as stored, one that did not must run again.
                $outcome = self::transactionStatus($settings, $doubt->xid, $deadline);
                if ($outcome === 'committed') {
                    error_log('results: the connection to the store broke at a commit that had happened: stored');
                    return $doubt->result;
                }
                if ($outcome !== 'aborted') {
                    throw new StoreUnavailable('commit failed and its outcome is unknown ('
                        . ($outcome ?? 'no answer') . '): ' . $doubt->getMessage(), 0, $doubt);
                }
                error_log('results: the connection to the store broke before a commit (' . $doubt->getMessage()
                    . '): opened anew');
            } catch (\PDOException $e) {
                if (!self::connectionLost($e)) {
                    throw $e;
                }
                if (microtime(true) >= $deadline) {
                    throw new StoreUnavailable('store unreachable: ' . $e->getMessage(), 0, $e);
                }
                error_log('results: the connection to the store broke (' . $e->getMessage() . '): opened anew');
                // The first time at once (a kept connection the restart
                // ended); after that, a server on its way down or up.
                if ($broke++ > 0) {
                    usleep(200000);
                }
            }
        }
    }

    /**
     * What became of PostgreSQL transaction `$xid` ("committed", "aborted",
     * "in progress"), asked on a new connection; null when no connection
     * could be had before `$deadline` or the server no longer knows it.
     */
    private static function transactionStatus(Settings $settings, string $xid, float $deadline): ?string
    {
        while (true) {
            try {
                $statement = self::open($settings)->prepare('SELECT txid_status(CAST(? AS bigint))');
                $statement->execute([$xid]);
                $status = $statement->fetchColumn();
                return is_string($status) ? $status : null;
            } catch (\PDOException $e) {
                if (!self::connectionLost($e) || microtime(true) >= $deadline) {
                    return null;
                }
                usleep(200000);
            }
        }
    }

    /** Whether an error says the connection to the database is gone, or the server is going or coming. */
    public static function connectionLost(\PDOException $e): bool
    {
        $state = (string)($e->errorInfo[0] ?? $e->getCode());
        return str_starts_with($state, '08') || str_starts_with($state, '57P')
            || preg_match('/no connection to the server|server closed the connection|terminating connection'
                . '|connection to server .* failed|the database system is (starting up|shutting down)/i',
                $e->getMessage()) === 1;
    }

    /**
     * One write transaction. On SQLite the writers of every process queue
     * on a lock of the data directory first, so a flood of uploads waits
     * its turn instead of failing the busy time-out, and the transaction
     * holds the database's own lock only while it writes. A failure at the
     * commit itself leaves it unknown whether the data is stored: on
     * PostgreSQL a broken connection there is CommitInDoubt (Database::run
     * asks the server what became of the transaction); otherwise it is
     * StoreUnavailable, never run again.
     *
     * A large write (a log of thousands of intervals) first queues behind
     * the other large ones, so the writers of ordinary uploads wait for
     * one large write at most, not for a flood of them.
     *
     * @template T
     * @param \Closure(): T $work
     * @return T
     */
    public static function writeTransaction(PDO $pdo, \Closure $work, bool $large = false): mixed
    {
        $sqlite = self::isSqlite($pdo);
        $lock = $sqlite ? self::writerLock($pdo) : null;
        $largeLock = null;
        if ($lock !== null && $large) {
            $largeLock = Purge::openLock(self::databaseDirectory($pdo) . '/large-writes.lock');
            if (!flock($largeLock, LOCK_EX)) {
                fclose($largeLock);
                throw new StoreUnavailable('the lock of large writes cannot be taken');
            }
        }
        if ($lock !== null && !flock($lock, LOCK_EX)) {
            if ($largeLock !== null) {
                fclose($largeLock);
            }
            throw new StoreUnavailable('the writer lock cannot be taken');
        }
        try {
            $xid = null;
            if ($sqlite) {
                self::rollBackAtShutdown($pdo);
                $pdo->exec('BEGIN IMMEDIATE');
            } else {
                $xid = self::beginChecked($pdo);
            }
            try {
                $result = $work();
            } catch (\Throwable $e) {
                try {
                    $pdo->exec('ROLLBACK');
                } catch (\PDOException) {
                    // A broken connection rolled back by itself.
                }
                throw $e;
            }
            try {
                $pdo->exec('COMMIT');
            } catch (\PDOException $e) {
                if ($xid !== null && self::connectionLost($e)) {
                    throw new CommitInDoubt($xid, $result, $e);
                }
                // SQLite may keep the transaction (and its write lock) after
                // a commit that failed, a full disk among the causes.
                try {
                    $pdo->exec('ROLLBACK');
                } catch (\PDOException) {
                    // Rolled back already.
                }
                throw new StoreUnavailable('commit failed: ' . $e->getMessage(), 0, $e);
            }
            return $result;
        } finally {
            if ($lock !== null) {
                flock($lock, LOCK_UN);
            }
            if ($largeLock !== null) {
                fclose($largeLock);
            }
        }
    }

    /**
     * A request that ends inside an SQLite transaction (a fatal error)
     * rolls it back as it ends: its kept connection would hold the
     * database's write lock until the worker's next request otherwise.
     */
    private static function rollBackAtShutdown(PDO $pdo): void
    {
        self::$inWrite ??= new \WeakMap();
        if (!isset(self::$inWrite[$pdo])) {
            self::$inWrite[$pdo] = true;
            $connection = \WeakReference::create($pdo);
            register_shutdown_function(static function () use ($connection): void {
                try {
                    $connection->get()?->exec('ROLLBACK');
                } catch (\PDOException) {
                    // No transaction open: the request ended as it should.
                }
            });
        }
    }

    /**
     * Begins a PostgreSQL transaction and gives its id, so that a commit
     * the connection broke under can be looked up afterwards. The same
     * round trip reads the schema's version: a store behind this release
     * is migrated first (the connection may be one kept from before it).
     */
    private static function beginChecked(PDO $pdo): string
    {
        // Two statements in one round trip: only the simple query
        // protocol takes them, and it has no parameters to send here.
        $begin = $pdo->prepare('BEGIN; SELECT txid_current() AS xid, (SELECT MAX(version) FROM schema_version)'
            . ' AS version', [PDO::ATTR_EMULATE_PREPARES => true]);
        for ($attempt = 0;; ++$attempt) {
            $row = null;
            try {
                $begin->execute();
                $row = $begin->fetch();
                $begin->closeCursor();
            } catch (\PDOException $e) {
                // No schema_version yet: an empty store; anything else
                // comes back from the migration or the second attempt.
                if (self::connectionLost($e) || $attempt > 0) {
                    throw $e;
                }
            }
            if (is_array($row) && (int)$row['version'] >= self::SCHEMA_VERSION) {
                return (string)$row['xid'];
            }
            if ($attempt > 0) {
                throw new StoreUnavailable('the store\'s schema is not at version ' . self::SCHEMA_VERSION);
            }
            $pdo->exec('ROLLBACK');
            self::ensureSchema($pdo);
        }
    }

    /**
     * The SQLite writers' lock: the directory of the database file, opened
     * for reading (a directory needs no lock file that could be planted).
     *
     * @return resource
     */
    private static function writerLock(PDO $pdo)
    {
        self::$writerLocks ??= new \WeakMap();
        if (!isset(self::$writerLocks[$pdo])) {
            $dir = @fopen(self::databaseDirectory($pdo), 'r');
            if ($dir === false) {
                throw new StoreUnavailable('the database directory cannot be opened for its writer lock');
            }
            self::$writerLocks[$pdo] = $dir;
        }
        return self::$writerLocks[$pdo];
    }

    /** The directory of an SQLite database's file. */
    private static function databaseDirectory(PDO $pdo): string
    {
        foreach ($pdo->query('PRAGMA database_list')->fetchAll() as $row) {
            if ($row['name'] === 'main' && (string)$row['file'] !== '') {
                return dirname((string)$row['file']);
            }
        }
        return sys_get_temp_dir();
    }

    public static function isSqlite(PDO $pdo): bool
    {
        return $pdo->getAttribute(PDO::ATTR_DRIVER_NAME) === 'sqlite';
    }

    private static function currentVersion(PDO $pdo): int
    {
        // Asked without an error, which would end a PostgreSQL transaction.
        $exists = self::isSqlite($pdo)
            ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'"
            : "SELECT COUNT(*) FROM pg_tables WHERE schemaname = current_schema() AND tablename = 'schema_version'";
        if ((int)$pdo->query($exists)->fetchColumn() === 0) {
            return 0;
        }
        return (int)$pdo->query('SELECT MAX(version) FROM schema_version')->fetchColumn();
    }

    private static function ensureSchema(PDO $pdo): void
    {
        // The common case in one question; outside a transaction an error
        // (no table yet) costs nothing.
        try {
            $version = (int)$pdo->query('SELECT MAX(version) FROM schema_version')->fetchColumn();
            if ($version >= self::SCHEMA_VERSION) {
                return;
            }
        } catch (\PDOException) {
        }
        $sqlite = self::isSqlite($pdo);
        if ($sqlite) {
            // The first requests to a new store all come here at once: they
            // take their turn on the writers' lock, or the switch to WAL of
            // one answers "database is locked" to the others at once.
            $lock = self::writerLock($pdo);
            if (!flock($lock, LOCK_EX)) {
                throw new StoreUnavailable('the writer lock cannot be taken');
            }
            try {
                // Persistent for the file; set before the first table exists.
                $pdo->query('PRAGMA journal_mode = WAL')->fetchAll();
                self::migrate($pdo, true);
            } finally {
                flock($lock, LOCK_UN);
            }
            return;
        }
        self::migrate($pdo, false);
    }

    /** Runs the migrations the store has not had yet, in one transaction. */
    private static function migrate(PDO $pdo, bool $sqlite): void
    {
        if ($sqlite) {
            $pdo->exec('BEGIN IMMEDIATE');
        } else {
            $pdo->exec('BEGIN');
            // Two front machines starting together create the schema once.
            $pdo->query('SELECT pg_advisory_xact_lock(7341001)')->fetchAll();
        }
        try {
            // Each version's steps once, in order: a store of an older
            // release migrates on first use.
            foreach (self::migrations($sqlite) as $version => $statements) {
                if (self::currentVersion($pdo) < $version) {
                    foreach ($statements as $statement) {
                        $pdo->exec($statement);
                    }
                    $pdo->prepare('INSERT INTO schema_version (version) VALUES (?)')->execute([$version]);
                }
            }
            $pdo->exec('COMMIT');
        } catch (\Throwable $e) {
            $pdo->exec('ROLLBACK');
            throw $e;
        }
    }

    /** @return array<int, list<string>> each version's statements */
    private static function migrations(bool $sqlite): array
    {
        return [
            1 => self::schemaStatements($sqlite),
            // The overview reads a range of days from this index alone, in
            // the order of its days and rates (the day as Query::DAY).
            2 => ['CREATE INDEX tests_for_overview ON tests ((substr(arrival, 1, 10)), summary_bits_per_second,
                summary_lost, client_address, arrival)'],
            // Failed logins by client, for their limit (LoginLimit).
            3 => ['CREATE TABLE login_failures (client_address TEXT NOT NULL, at BIGINT NOT NULL)',
                'CREATE INDEX login_failures_by_client ON login_failures (client_address, at)',
                // The last id copy-store took from each source store.
                'CREATE TABLE copied_from (source TEXT PRIMARY KEY, last_id BIGINT NOT NULL)'],
            4 => self::streamStatements($sqlite),
            // PostgreSQL checked every interval row against its test with
            // a query and a row lock of its own: 60 of them for a minute's
            // test, the largest part of the database's time for an upload.
            // A test's intervals are written in the transaction that makes
            // the test and deleted with it by the purge, so the check
            // guards nothing. SQLite's check is one look-up in this
            // process, and dropping it there would copy every interval: it
            // stays.
            5 => $sqlite ? [] : ['ALTER TABLE intervals DROP CONSTRAINT IF EXISTS intervals_test_id_fkey',
                self::addTestFunction()],
        ];
    }

    /**
     * The streams the test servers sent, as collect-streams.php stores
     * them, and the test each was matched with (at most one each). Times
     * are UTC text as the arrival's (byte order is time order);
     * match_until is the end of the window an upload may arrive in.
     * A matched test keeps the stream's rate (sent_bps) and its own
     * rate's share of it (received_share).
     *
     * @return list<string>
     */
    private static function streamStatements(bool $sqlite): array
    {
        $id = $sqlite ? 'INTEGER PRIMARY KEY AUTOINCREMENT' : 'BIGSERIAL PRIMARY KEY';
        $text = $sqlite ? 'TEXT' : 'TEXT COLLATE "C"';
        return [
            "CREATE TABLE streams (
                row_id $id,
                server $text NOT NULL,
                record_id BIGINT NOT NULL,
                client $text NOT NULL,
                network TEXT NOT NULL,
                rate_bps BIGINT NOT NULL,
                seconds INTEGER NOT NULL,
                started $text NOT NULL,
                ended $text NOT NULL,
                ending TEXT NOT NULL,
                datagrams_sent BIGINT,
                bytes_sent BIGINT,
                match_until $text NOT NULL,
                test_id BIGINT REFERENCES tests (id) ON DELETE SET NULL,
                UNIQUE (server, record_id)
            )",
            // An upload's match: the client's streams by start.
            'CREATE INDEX streams_by_client ON streams (client, started)',
            'CREATE UNIQUE INDEX streams_by_test ON streams (test_id)',
            'CREATE INDEX streams_by_start ON streams (started)',
            // The last record id collected from each test server's URL.
            'CREATE TABLE stream_cursors (url TEXT PRIMARY KEY, last_id BIGINT NOT NULL)',
            // A matched test carries its stream's rate and what arrived of
            // it, so the overview reads them from one index of `tests`, in
            // the order of its days and shares.
            'ALTER TABLE tests ADD COLUMN sent_bps BIGINT',
            'ALTER TABLE tests ADD COLUMN received_share DOUBLE PRECISION',
            'DROP INDEX tests_for_overview',
            'CREATE INDEX tests_for_overview ON tests ((substr(arrival, 1, 10)), summary_bits_per_second,
                summary_lost, client_address, arrival, sent_bps, received_share)',
            'CREATE INDEX tests_for_verification ON tests ((substr(arrival, 1, 10)), received_share, client_address,
                arrival)',
        ];
    }

    /**
     * PostgreSQL's store of an upload (Store): the test's row, then its
     * intervals from one array a column; the test's id back. A function
     * of the database, so its two statements are planned once per kept
     * connection, not parsed and planned again for every upload.
     */
    private static function addTestFunction(): string
    {
        // Whole numbers come in as BIGINT, the type a driver may give a
        // value bound as an integer: a function is chosen by its argument
        // types, and no implicit cast narrows a BIGINT to fit another.
        return 'CREATE OR REPLACE FUNCTION results_add_test(TEXT, TEXT, TEXT, TEXT, BIGINT, BYTEA, BIGINT,
                TEXT, BIGINT, TEXT, BIGINT, DOUBLE PRECISION, DOUBLE PRECISION, BIGINT, DOUBLE PRECISION,
                DOUBLE PRECISION, BIGINT, BIGINT, BIGINT, DOUBLE PRECISION,
                INTEGER[], DOUBLE PRECISION[], DOUBLE PRECISION[], BIGINT[], DOUBLE PRECISION[],
                DOUBLE PRECISION[], BIGINT[], BIGINT[])
            RETURNS BIGINT LANGUAGE plpgsql AS $body$
            DECLARE
                new_id BIGINT;
            BEGIN
                INSERT INTO tests (' . Store::TEST_COLUMNS . ')
                    VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19,
                        $20)
                    RETURNING id INTO new_id;
                INSERT INTO intervals (test_id, seq, start_s, end_s, bytes, bits_per_second, jitter_ms, lost, total)
                    SELECT new_id, r.* FROM unnest($21, $22, $23, $24, $25, $26, $27, $28) AS r;
                RETURN new_id;
            END
            $body$';
    }

    /** @return list<string> */
    private static function schemaStatements(bool $sqlite): array
    {
        $id = $sqlite ? 'INTEGER PRIMARY KEY AUTOINCREMENT' : 'BIGSERIAL PRIMARY KEY';
        $blob = $sqlite ? 'BLOB' : 'BYTEA';
        // Addresses and times compare byte by byte, so prefix and range
        // searches can use the indexes whatever the database's locale.
        $text = $sqlite ? 'TEXT' : 'TEXT COLLATE "C"';
        return [
            'CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)',
            "CREATE TABLE tests (
                id $id,
                arrival $text NOT NULL,
                client_address $text NOT NULL,
                file_name TEXT NOT NULL,
                content_type TEXT NOT NULL,
                log_size BIGINT NOT NULL,
                log $blob NOT NULL,
                parsed SMALLINT NOT NULL,
                local_address TEXT,
                local_port INTEGER,
                peer_address TEXT,
                peer_port INTEGER,
                summary_start DOUBLE PRECISION,
                summary_end DOUBLE PRECISION,
                summary_bytes BIGINT,
                summary_bits_per_second DOUBLE PRECISION,
                summary_jitter_ms DOUBLE PRECISION,
                summary_lost BIGINT,
                summary_total BIGINT
            )",
            'CREATE INDEX tests_by_arrival ON tests (arrival, id)',
            'CREATE INDEX tests_by_address ON tests (client_address, arrival, id)',
            'CREATE TABLE intervals (
                test_id BIGINT NOT NULL REFERENCES tests (id) ON DELETE CASCADE,
                seq INTEGER NOT NULL,
                start_s DOUBLE PRECISION NOT NULL,
                end_s DOUBLE PRECISION NOT NULL,
                bytes BIGINT NOT NULL,
                bits_per_second DOUBLE PRECISION NOT NULL,
                jitter_ms DOUBLE PRECISION NOT NULL,
                lost BIGINT NOT NULL,
                total BIGINT NOT NULL,
                PRIMARY KEY (test_id, seq)
            )',
        ];
    }
}
