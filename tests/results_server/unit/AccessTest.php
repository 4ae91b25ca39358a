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
        ];
    }

    /** @dataProvider addresses */
    public function testClientAddress(string $trusted, string $peer, ?string $forwarded, string $want): void
    {
        $server = ['REMOTE_ADDR' => $peer];
        if ($forwarded !== null) {
            $server['HTTP_X_FORWARDED_FOR'] = $forwarded;
        }
        $this->assertSame($want, Access::clientAddress($this->settings("trusted_proxies=$trusted\n"), $server));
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
