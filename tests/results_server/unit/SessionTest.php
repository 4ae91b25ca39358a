<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Access;
use Results\Session;
use Results\Settings;

final class SessionTest extends TestCase
{
    private const NOW = 1_800_000_000;
    private string $dir;
    private string $hash;

    protected function setUp(): void
    {
        $this->dir = sys_get_temp_dir() . '/results-session-' . bin2hex(random_bytes(6));
        mkdir($this->dir, 0700);
        $this->hash = password_hash('secret password', PASSWORD_BCRYPT, ['cost' => 4]);
    }

    protected function tearDown(): void
    {
        foreach (glob($this->dir . '/*') as $file) {
            unlink($file);
        }
        rmdir($this->dir);
    }

    private function settings(string $hash, string $key = 'k1'): Settings
    {
        file_put_contents($this->dir . '/results.ini',
            "admin_user=op\nadmin_password_hash=$hash\nsession_key=$key\ntrusted_proxies=10.0.0.0/8\n");
        return Settings::load($this->dir);
    }

    public function testAnIssuedSessionHoldsForEightHours(): void
    {
        $settings = $this->settings($this->hash);
        $value = Session::issue($settings, 'op', self::NOW);
        $this->assertTrue(Session::valid($settings, $value, self::NOW));
        $this->assertTrue(Session::valid($settings, $value, self::NOW + 8 * 3600 - 1));
        $this->assertFalse(Session::valid($settings, $value, self::NOW + 8 * 3600));
    }

    public function testEveryAlteredByteIsRefused(): void
    {
        $settings = $this->settings($this->hash);
        $value = Session::issue($settings, 'op', self::NOW);
        for ($at = 0; $at < strlen($value); ++$at) {
            foreach ([1, 2, 16] as $flip) {
                $altered = $value;
                $altered[$at] = chr(ord($value[$at]) ^ $flip);
                $this->assertFalse(Session::valid($settings, $altered, self::NOW), "byte $at ^ $flip");
            }
        }
        $this->assertFalse(Session::valid($settings, $value . '0', self::NOW));
        $this->assertFalse(Session::valid($settings, substr($value, 0, -1), self::NOW));
    }

    public function testANewPasswordOrKeyEndsEverySession(): void
    {
        $value = Session::issue($this->settings($this->hash), 'op', self::NOW);
        $newHash = password_hash('secret password', PASSWORD_BCRYPT, ['cost' => 4]);
        $this->assertFalse(Session::valid($this->settings($newHash), $value, self::NOW));
        $this->assertFalse(Session::valid($this->settings($this->hash, 'k2'), $value, self::NOW));
        $this->assertFalse(Session::valid($this->settings(''), $value, self::NOW));
    }

    public function testAnExpiryPastEightHoursIsForged(): void
    {
        $settings = $this->settings($this->hash);
        $later = Session::issue($settings, 'op', self::NOW + 3600);
        $this->assertFalse(Session::valid($settings, $later, self::NOW));
    }

    public function testWithoutAKeyThereAreNoSessions(): void
    {
        $settings = $this->settings($this->hash, '');
        $this->assertSame('', Session::issue($settings, 'op', self::NOW));
        $basic = ['HTTP_AUTHORIZATION' => 'Basic ' . base64_encode('op:secret password')];
        $this->assertSame([true, null], Access::check($settings, $basic, [], self::NOW));
    }

    public function testALoginSetsTheCookieAndTheCookieLetsIn(): void
    {
        $settings = $this->settings($this->hash);
        $basic = ['REMOTE_ADDR' => '198.51.100.1', 'HTTP_AUTHORIZATION' => 'Basic '
            . base64_encode('op:secret password')];
        [$allowed, $cookie] = Access::check($settings, $basic, [], self::NOW);
        $this->assertTrue($allowed);
        $this->assertMatchesRegularExpression(
            '/^results_session=([^;]+); Path=\/; Max-Age=28800; HttpOnly; SameSite=Strict$/', $cookie);
        $value = explode(';', substr($cookie, strlen('results_session=')))[0];
        $this->assertSame([true, null], Access::check($settings, [], [Session::COOKIE => $value], self::NOW));
        $this->assertSame([false, null], Access::check($settings, [], [Session::COOKIE => $value . 'x'], self::NOW));
        $this->assertSame([false, null], Access::check($settings, [], [Session::COOKIE => ['x']], self::NOW));
        // Over HTTPS the cookie is Secure, also behind a trusted balancer.
        [, $secure] = Access::check($settings, $basic + ['HTTPS' => 'on'], [], self::NOW);
        $this->assertStringEndsWith('; Secure', $secure);
        [, $balanced] = Access::check($settings, ['REMOTE_ADDR' => '10.0.0.5', 'HTTP_X_FORWARDED_PROTO' => 'https']
            + $basic, [], self::NOW);
        $this->assertStringEndsWith('; Secure', $balanced);
    }

    public function testAFailedLoginIsLoggedWithTheClientsAddress(): void
    {
        $settings = $this->settings($this->hash);
        $log = $this->dir . '/php-errors';
        $previous = ini_set('error_log', $log);
        try {
            $wrong = ['REMOTE_ADDR' => '10.0.0.5', 'HTTP_X_FORWARDED_FOR' => '203.0.113.9',
                'HTTP_AUTHORIZATION' => 'Basic ' . base64_encode("o\x01p:guess")];
            $this->assertSame([false, null], Access::check($settings, $wrong, [], self::NOW));
            $this->assertSame([false, null], Access::check($settings, ['REMOTE_ADDR' => '10.0.0.5'], [], self::NOW));
        } finally {
            ini_set('error_log', (string)$previous);
        }
        $lines = file($log, FILE_IGNORE_NEW_LINES);
        $this->assertCount(1, $lines);
        $this->assertStringEndsWith('results: failed login as "o\\001p" from 203.0.113.9', $lines[0]);
    }
}
