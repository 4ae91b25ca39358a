<?php
// The service's settings: DATA_DIR/results.ini, lines "key=value"; blank
// lines and lines starting with "#" or ";" are comments. A missing file is
// created with the defaults, which keep every page closed.
declare(strict_types=1);

namespace Results;

final class Settings
{
    public const KEYS = ['dsn', 'admin_user', 'admin_password_hash', 'session_key', 'trusted_proxies',
        'retention_days', 'max_store_mb', 'purge_every', 'failed_logins_per_hour', 'test_servers',
        'unreported_after_seconds'];

    private const DEFAULT_FILE = <<<'INI'
# Results service settings.
# dsn: empty for SQLite at results.sqlite beside this file, or a PDO DSN
#   such as pgsql:host=db.example;dbname=results;user=results;password=...
# admin_user / admin_password_hash: the login for the pages and the export
#   (the hash from PHP's password_hash; set-password.php writes both).
#   Without a hash every page answers 401.
# session_key: random key of the login's session cookie (set-password.php
#   makes it); empty: no sessions, every page asks for the password.
# trusted_proxies: comma-separated addresses and prefixes (10.0.0.0/8,
#   2001:db8::/32) of proxies whose X-Forwarded-For and X-Forwarded-Proto count.
# retention_days: tests older than this many days are purged; 0 keeps all.
# max_store_mb: the oldest tests are purged while the stored data (logs
#   and rows) is above this many MB; 0: no bound.
# purge_every: an upload whose number is a multiple of this purges, after
#   its answer is sent; 0: only purge.php (for a timer) purges.
# failed_logins_per_hour: a client with this many failed logins within the
#   last hour gets 429 instead of a password check; 0: no limit.
# test_servers: comma-separated base URLs of each test server itself (not
#   of a balancer), such as http://ts1.example:8080; collect-streams.php
#   asks each for the streams it sent, and the pages say whether a test was
#   verified. Empty: nothing is collected or verified.
# unreported_after_seconds: a stream that ended this long ago without an
#   upload is listed as unreported.
dsn=
admin_user=
admin_password_hash=
session_key=
trusted_proxies=
retention_days=0
max_store_mb=0
purge_every=100
failed_logins_per_hour=20
test_servers=
unreported_after_seconds=600

INI;

    /** @param array<string,string> $values */
    private function __construct(public readonly string $dataDir, private array $values)
    {
    }

    public static function load(string $dataDir): self
    {
        $path = $dataDir . '/results.ini';
        if (!is_file($path)) {
            self::createDefault($path);
        }
        return new self($dataDir, self::parse(self::readPlainFile($path)));
    }

    /**
     * A file's text, read only when the name is a plain file and the one
     * opened is the one named: a link, or a name swapped for one between
     * the look and the open, is refused.
     */
    public static function readPlainFile(string $path): string
    {
        $named = @lstat($path);
        if ($named !== false && ($named['mode'] & 0170000) !== 0100000) {
            throw new \RuntimeException("$path is not a plain file: not read");
        }
        $file = @fopen($path, 'rb');
        if ($file === false) {
            throw new \RuntimeException("$path cannot be read");
        }
        try {
            $opened = fstat($file);
            $named = @lstat($path);
            if ($opened === false || $named === false || ($named['mode'] & 0170000) !== 0100000
                    || $opened['ino'] !== $named['ino'] || $opened['dev'] !== $named['dev']) {
                throw new \RuntimeException("$path is not a plain file: not read");
            }
            $text = stream_get_contents($file);
            if ($text === false) {
                throw new \RuntimeException("$path cannot be read");
            }
            return $text;
        } finally {
            fclose($file);
        }
    }

    /** @return array<string,string> */
    public static function parse(string $text): array
    {
        $values = array_fill_keys(self::KEYS, '');
        foreach (preg_split('/\r\n|\n|\r/', self::withoutBom($text)) as $line) {
            $line = trim($line);
            if ($line === '' || $line[0] === '#' || $line[0] === ';') {
                continue;
            }
            $at = strpos($line, '=');
            if ($at === false) {
                continue;
            }
            $key = trim(substr($line, 0, $at));
            if (array_key_exists($key, $values)) {
                $values[$key] = trim(substr($line, $at + 1));
            }
        }
        return $values;
    }

    /** The file text with `key` set to `value`, everything else kept. */
    public static function withValue(string $text, string $key, string $value): string
    {
        $lines = preg_split('/\r\n|\n|\r/', self::withoutBom($text));
        $found = false;
        foreach ($lines as $i => $line) {
            if (preg_match('/^\s*' . preg_quote($key, '/') . '\s*=/', $line) === 1) {
                $lines[$i] = $key . '=' . $value;
                $found = true;
            }
        }
        if (!$found) {
            if (end($lines) === '') {
                array_pop($lines);
            }
            $lines[] = $key . '=' . $value;
            $lines[] = '';
        }
        return implode("\n", $lines);
    }

    // An editor may start the file with a UTF-8 byte-order mark.
    private static function withoutBom(string $text): string
    {
        return str_starts_with($text, "\xEF\xBB\xBF") ? substr($text, 3) : $text;
    }

    public static function defaultText(): string
    {
        return self::DEFAULT_FILE;
    }

    private static function createDefault(string $path): void
    {
        // Written aside and linked into place: a concurrent first request
        // sees either no file or the whole file, and an existing one stays.
        $aside = $path . '.' . bin2hex(random_bytes(6));
        if (@file_put_contents($aside, self::DEFAULT_FILE) === false) {
            throw new \RuntimeException('settings file cannot be created');
        }
        @chmod($aside, 0640);
        @link($aside, $path);
        @unlink($aside);
    }

    public function dsn(): string
    {
        return $this->values['dsn'];
    }

    public function adminUser(): string
    {
        return $this->values['admin_user'];
    }

    public function adminPasswordHash(): string
    {
        return $this->values['admin_password_hash'];
    }

    public function retentionDays(): int
    {
        return $this->wholeNumber('retention_days', 0);
    }

    public function maxStoreBytes(): int
    {
        return $this->wholeNumber('max_store_mb', 0) * 1048576;
    }

    public function failedLoginsPerHour(): int
    {
        return $this->wholeNumber('failed_logins_per_hour', 20);
    }

    public function purgeEvery(): int
    {
        return $this->wholeNumber('purge_every', 100);
    }

    public function unreportedAfterSeconds(): int
    {
        return $this->wholeNumber('unreported_after_seconds', 600);
    }

    /**
     * The test servers' base URLs (http or https, without a trailing "/");
     * an entry that is not such a URL is left out and logged.
     *
     * @return list<string>
     */
    public function testServers(): array
    {
        $urls = [];
        foreach (explode(',', $this->values['test_servers']) as $entry) {
            $entry = trim($entry);
            if ($entry === '') {
                continue;
            }
            $parts = parse_url($entry);
            if ($parts === false || !in_array(strtolower($parts['scheme'] ?? ''), ['http', 'https'], true)
                    || ($parts['host'] ?? '') === '' || isset($parts['query']) || isset($parts['fragment'])
                    || isset($parts['user']) || preg_match('/[\s\x00-\x1f\x7f]/', $entry) === 1) {
                error_log("results: test_servers: not an http or https URL: $entry");
                continue;
            }
            $urls[] = rtrim($entry, '/');
        }
        return array_values(array_unique($urls));
    }

    // A whole number setting; empty gives the default, anything else that
    // is no number is logged and gives the default too.
    private function wholeNumber(string $key, int $default): int
    {
        $text = $this->values[$key];
        if ($text === '') {
            return $default;
        }
        if (preg_match('/^[0-9]{1,9}$/', $text) !== 1) {
            error_log("results: $key: not a whole number: $text");
            return $default;
        }
        return (int)$text;
    }

    public function sessionKey(): string
    {
        return $this->values['session_key'];
    }

    /**
     * The trusted proxies as packed prefixes (Addresses); an entry that is
     * not an address or prefix is left out and logged.
     *
     * @return list<array{0: string, 1: int}>
     */
    public function trustedProxies(): array
    {
        [$prefixes, $bad] = Addresses::parseList($this->values['trusted_proxies']);
        foreach ($bad as $entry) {
            error_log("results: trusted_proxies: not an address or prefix: $entry");
        }
        return $prefixes;
    }
}
