<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Database;
use Results\Store;

/**
 * The SQLite store's kept connections: one per file, never one that a
 * request left inside its transaction.
 *
 * @group database
 */
final class DatabaseTest extends TestCase
{
    private string $dir;

    protected function setUp(): void
    {
        $this->dir = sys_get_temp_dir() . '/results-database-' . bin2hex(random_bytes(6));
        mkdir($this->dir, 0700);
    }

    protected function tearDown(): void
    {
        foreach (glob($this->dir . '/*') as $file) {
            unlink($file);
        }
        rmdir($this->dir);
    }

    private static function upload(string $log): array
    {
        return ['name' => 'duvorada.log', 'content_type' => 'multipart/form-data; boundary=FILEUPLOAD',
            'log' => $log, 'client_address' => '203.0.113.9', 'arrival' => '2026-03-01T10:00:00.000000Z'];
    }

    private static function tests(PDO $pdo): int
    {
        return (int)$pdo->query('SELECT COUNT(*) FROM tests')->fetchColumn();
    }

    public function testATransactionLeftOpenIsRolledBackBeforeTheConnectionIsUsedAgain(): void
    {
        $dsn = 'sqlite:' . $this->dir . '/results.sqlite';
        Database::openDsn($dsn);
        $pdo = Database::openDsn($dsn);
        $pdo->exec('BEGIN IMMEDIATE');
        $pdo->exec("INSERT INTO tests (arrival, client_address, file_name, content_type, log_size, log, parsed)
            VALUES ('2026-03-01T10:00:00.000000Z', 'x', 'x', 'x', 1, 'x', 0)");
        // The request ends half-way: its PDO goes, the kept connection stays.
        $pdo = null;

        $other = new PDO($dsn, null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
        $other->exec('PRAGMA busy_timeout = 0');
        $again = Database::openDsn($dsn);
        // The write lock is free at once, and the half-done row is gone.
        $other->exec('BEGIN IMMEDIATE');
        $other->exec('ROLLBACK');
        $this->assertSame(0, self::tests($again));
        $this->assertSame(1, Store::add($again, self::upload("x\r\n")));
    }

    public function testAFilePutInPlaceOfTheStoreIsOpenedAnew(): void
    {
        $path = $this->dir . '/results.sqlite';
        $dsn = 'sqlite:' . $path;
        Store::add(Database::openDsn($dsn), self::upload("a\r\n"));
        Store::add(Database::openDsn($dsn), self::upload("b\r\n"));
        // The operator puts an older copy, of one test, in its place.
        $older = $this->dir . '/older.sqlite';
        $source = new PDO($dsn, null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
        $source->exec("VACUUM main INTO '$older'");
        $source = null;
        $copy = new PDO('sqlite:' . $older, null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
        $copy->exec('DELETE FROM intervals');
        $copy->exec('DELETE FROM tests WHERE id = 2');
        $copy = null;
        rename($older, $path);
        @unlink($path . '-wal');
        @unlink($path . '-shm');

        $this->assertSame(1, self::tests(Database::openDsn($dsn)));
        Store::add(Database::openDsn($dsn), self::upload("c\r\n"));
        $this->assertSame(2, self::tests(Database::openDsn($dsn)));
    }
}
