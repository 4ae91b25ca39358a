<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Settings;

final class SettingsTest extends TestCase
{
    public function testTheDefaultFileKeepsPagesClosedAndEveryTest(): void
    {
        $values = Settings::parse(Settings::defaultText());
        $this->assertSame(['dsn' => '', 'admin_user' => '', 'admin_password_hash' => '', 'session_key' => '',
            'trusted_proxies' => '', 'retention_days' => '0', 'max_store_mb' => '0', 'purge_every' => '100',
            'failed_logins_per_hour' => '20', 'test_servers' => '', 'unreported_after_seconds' => '600'], $values);
    }

    public function testTestServersAreHttpUrlsEachOnce(): void
    {
        $dir = sys_get_temp_dir() . '/results-settings-' . bin2hex(random_bytes(6));
        mkdir($dir, 0700);
        $previous = ini_set('error_log', $dir . '/errors');
        try {
            file_put_contents($dir . '/results.ini', 'test_servers= http://ts1.example:8080/ ,https://[2001:db8::1],'
                . "ftp://ts2.example,http://ts1.example:8080,http://,ts3.example,http://ts4.example/?a=1,
"
                . "unreported_after_seconds=60
");
            $settings = Settings::load($dir);
            $this->assertSame(['http://ts1.example:8080', 'https://[2001:db8::1]'], $settings->testServers());
            $this->assertSame(60, $settings->unreportedAfterSeconds());
            $logged = file_get_contents($dir . '/errors');
            foreach (['ftp://ts2.example', 'http://', 'ts3.example', 'http://ts4.example/?a=1'] as $bad) {
                $this->assertStringContainsString("test_servers: not an http or https URL: $bad\n", $logged);
            }
        } finally {
            ini_set('error_log', (string)$previous);
            array_map('unlink', glob($dir . '/*'));
            rmdir($dir);
        }
    }

    public function testNumbersAndTheirDefaults(): void
    {
        $dir = sys_get_temp_dir() . '/results-settings-' . bin2hex(random_bytes(6));
        mkdir($dir, 0700);
        $log = $dir . '/errors';
        $previous = ini_set('error_log', $log);
        try {
            $cases = [["retention_days=30\nmax_store_mb=2\npurge_every=0\n", 30, 2 * 1048576, 0],
                      ["retention_days=\nmax_store_mb=\n", 0, 0, 100],
                      ["retention_days=-1\nmax_store_mb=1e3\npurge_every=ten\n", 0, 0, 100]];
            foreach ($cases as [$text, $days, $bytes, $every]) {
                file_put_contents($dir . '/results.ini', $text);
                $settings = Settings::load($dir);
                $this->assertSame([$days, $bytes, $every],
                    [$settings->retentionDays(), $settings->maxStoreBytes(), $settings->purgeEvery()], $text);
            }
        } finally {
            ini_set('error_log', (string)$previous);
        }
        $this->assertCount(3, file($log));
        array_map('unlink', glob($dir . '/*'));
        rmdir($dir);
    }

    /** @return array<string, array{string, array<string, string>}> */
    public static function files(): array
    {
        return [
            'plain' => ["dsn=sqlite:/x\nadmin_user=op\n", ['dsn' => 'sqlite:/x', 'admin_user' => 'op']],
            'CR LF and spaces' => ["  admin_user = op \r\ndsn=\r\n", ['admin_user' => 'op', 'dsn' => '']],
            'comments' => ["# admin_user=no\n; dsn=no\nadmin_user=yes\n", ['admin_user' => 'yes', 'dsn' => '']],
            'value with =' => ["dsn=pgsql:host=db;password=a=b\n", ['dsn' => 'pgsql:host=db;password=a=b']],
            'a byte-order mark before the first key' => ["\xEF\xBB\xBFadmin_user=op\r\ndsn=x\r\n",
                ['admin_user' => 'op', 'dsn' => 'x']],
            'unknown key and a line without =' => ["colour=red\nnonsense\nadmin_user=op\n",
                ['admin_user' => 'op']],
        ];
    }

    /**
     * @dataProvider files
     * @param array<string, string> $want
     */
    public function testParse(string $text, array $want): void
    {
        $values = Settings::parse($text);
        foreach ($want as $key => $value) {
            $this->assertSame($value, $values[$key], $key);
        }
        $this->assertSame(Settings::KEYS, array_keys($values));
    }

    public function testWithValueReplacesOrAddsAndKeepsTheRest(): void
    {
        $this->assertSame("admin_user=new\ndsn=x\n",
            Settings::withValue("\xEF\xBB\xBFadmin_user=old\ndsn=x\n", 'admin_user', 'new'));
        $text = "# note\ndsn=x\nadmin_user=old\n";
        $this->assertSame("# note\ndsn=x\nadmin_user=new\n", Settings::withValue($text, 'admin_user', 'new'));
        $this->assertSame("# note\ndsn=x\nadmin_user=old\ntrusted_proxies=10.0.0.1\n",
            Settings::withValue($text, 'trusted_proxies', '10.0.0.1'));
    }
}
