<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Access;
use Results\Settings;

final class AccessTest extends TestCase
{
    private string $dir;

    protected function setUp(): void
    {
        $this->dir = sys_get_temp_dir() . '/results-access-' . bin2hex(random_bytes(6));
        mkdir($this->dir, 0700);
    }

    protected function tearDown(): void
    {
        foreach (glob($this->dir . '/*') as $file) {
            unlink($file);
        }
        rmdir($this->dir);
    }

    private function settings(string $text): Settings
    {
        file_put_contents($this->dir . '/results.ini', $text);
        return Settings::load($this->dir);
    }

    /** @return array<string, array{string, string, ?string, string}> */
    public static function addresses(): array
    {
        return [
            'no proxy: the peer' => ['', '198.51.100.7', '203.0.113.5', '198.51.100.7'],
            'untrusted peer: header ignored' => ['192.0.2.9', '198.51.100.7', '203.0.113.5', '198.51.100.7'],
            'trusted peer: last hop' => ['192.0.2.9', '192.0.2.9', '198.51.100.1, 203.0.113.5', '203.0.113.5'],
            'trusted hops skipped' => ['192.0.2.9, 192.0.2.10', '192.0.2.9', '203.0.113.5, 192.0.2.10',
                '203.0.113.5'],
            'malformed hop stops the walk' => ['192.0.2.9', '192.0.2.9', '203.0.113.5, junk', '192.0.2.9'],
            'no header' => ['192.0.2.9', '192.0.2.9', null, '192.0.2.9'],
            'peer in a trusted v4 prefix' => ['10.0.0.0/8', '10.20.30.40', '203.0.113.5', '203.0.113.5'],
            'peer outside the prefix' => ['10.0.0.0/8', '11.0.0.1', '203.0.113.5', '11.0.0.1'],
            'hops in the prefix skipped' => ['10.0.0.0/8', '10.0.0.1', '203.0.113.5, 10.9.9.9, 10.1.1.1',
                '203.0.113.5'],
            'a forged hop in prefix form is no address' => ['10.0.0.0/8', '10.0.0.1', '203.0.113.5, 10.0.0.0/8',
                '10.0.0.1'],
            'a forged hop of a whole prefix is no address' => ['10.0.0.0/8', '10.0.0.1', '0.0.0.0/0', '10.0.0.1'],
            'v6 prefix, other spelling of the peer' => ['2001:db8::/32', '2001:DB8:0:0::7', '203.0.113.5',
                '203.0.113.5'],
            'v6 hop with brackets and port' => ['2001:db8::/32', '2001:db8::7', '[2001:0DB9::0001]:443, [2001:db8::9]',
                '2001:db9::1'],
            'v6 hop with brackets alone' => ['10.0.0.0/8', '10.0.0.1', '[2001:DB8::5]', '2001:db8::5'],
            'v4 hop with a port' => ['10.0.0.0/8', '10.0.0.1', '203.0.113.5:8080', '203.0.113.5'],
            'trusted hop with a port is skipped' => ['10.0.0.0/8', '10.0.0.1', '203.0.113.5, 10.2.2.2:80',
                '203.0.113.5'],
            'a /33 is no prefix of v4: nobody trusted' => ['10.0.0.0/33', '10.0.0.1', '203.0.113.5', '10.0.0.1'],
            'odd prefix length' => ['192.0.2.128/25', '192.0.2.200', '203.0.113.5', '203.0.113.5'],
            'odd prefix length, outside' => ['192.0.2.128/25', '192.0.2.100', '203.0.113.5', '192.0.2.100'],
            'v4-mapped peer' => ['10.0.0.0/8', '::ffff:10.0.0.1', '203.0.113.5', '203.0.113.5'],
            'garbage hop with brackets' => ['10.0.0.0/8', '10.0.0.1', '[evil]:80', '10.0.0.1'],
        ];
    }

    /** @dataProvider addresses */
    public function testClientAddress(string $trusted, string $peer, ?string $forwarded, string $want): void
    {
        // A bad entry is logged: here into the scratch directory.
        $previous = ini_set('error_log', $this->dir . '/errors');
        $server = ['REMOTE_ADDR' => $peer];
        if ($forwarded !== null) {
            $server['HTTP_X_FORWARDED_FOR'] = $forwarded;
        }
        try {
            $this->assertSame($want, Access::clientAddress($this->settings("trusted_proxies=$trusted\n"), $server));
        } finally {
            ini_set('error_log', (string)$previous);
        }
    }

    /** @return array<string, array{string, array<string, string>, bool}> */
    public static function schemes(): array
    {
        return [
            'plain HTTP' => ['10.0.0.0/8', ['REMOTE_ADDR' => '198.51.100.1'], false],
            'the web server says HTTPS' => ['', ['REMOTE_ADDR' => '198.51.100.1', 'HTTPS' => 'on'], true],
            'HTTPS off' => ['', ['REMOTE_ADDR' => '198.51.100.1', 'HTTPS' => 'off'], false],
            'a trusted balancer ended TLS' => ['10.0.0.0/8', ['REMOTE_ADDR' => '10.0.0.2',
                'HTTP_X_FORWARDED_PROTO' => 'https'], true],
            'a client says so' => ['10.0.0.0/8', ['REMOTE_ADDR' => '198.51.100.1',
                'HTTP_X_FORWARDED_PROTO' => 'https'], false],
            'the last proxy said http' => ['10.0.0.0/8', ['REMOTE_ADDR' => '10.0.0.2',
                'HTTP_X_FORWARDED_PROTO' => 'https, http'], false],
        ];
    }

    /**
     * @dataProvider schemes
     * @param array<string, string> $server
     */
    public function testHttps(string $trusted, array $server, bool $want): void
    {
        $this->assertSame($want, Access::isHttps($this->settings("trusted_proxies=$trusted\n"), $server));
    }

    public function testBasicLogin(): void
    {
        $hash = password_hash('secret password', PASSWORD_BCRYPT, ['cost' => 4]);
        $settings = $this->settings("admin_user=op\nadmin_password_hash=$hash\n");
        $basic = fn (string $user, string $password) => ['HTTP_AUTHORIZATION' => 'Basic '
            . base64_encode("$user:$password")];
        $this->assertTrue(Access::loggedIn($settings, $basic('op', 'secret password')));
        $this->assertTrue(Access::loggedIn($settings, ['PHP_AUTH_USER' => 'op', 'PHP_AUTH_PW' => 'secret password']));
        $this->assertFalse(Access::loggedIn($settings, $basic('op', 'secret passwore')));
        $this->assertFalse(Access::loggedIn($settings, $basic('oq', 'secret password')));
        $this->assertFalse(Access::loggedIn($settings, []));
        $this->assertFalse(Access::loggedIn($settings, ['HTTP_AUTHORIZATION' => 'Basic !!!']));
        $closed = $this->settings("admin_user=op\nadmin_password_hash=\n");
        $this->assertFalse(Access::loggedIn($closed, $basic('op', '')));
    }
}
