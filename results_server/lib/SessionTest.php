<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Access;
use Results\LoginLimit;
use Results\Request;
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

    /**
     * Access::check on a request of these server variables and cookies:
     * whether it is let in, and the cookie to set (or the refusal's status).
     *
     * @return array{0: bool, 1: ?string}
     */
    private static function check(Settings $settings, array $server, array $cookies, int $now = self::NOW): array
    {
        [$refusal, $cookie] = Access::check($settings, new Request('GET', '/results/', [], [], $server, $cookies),
            $now);
        return [$refusal === null, $refusal === null ? $cookie : (string)$refusal->status];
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
        $this->assertSame([true, null], self::check($settings, $basic, [], self::NOW));
    }

    public function testALoginSetsTheCookieAndTheCookieLetsIn(): void
    {
        $settings = $this->settings($this->hash);
        $basic = ['REMOTE_ADDR' => '198.51.100.1', 'HTTP_AUTHORIZATION' => 'Basic '
            . base64_encode('op:secret password')];
        [$allowed, $cookie] = self::check($settings, $basic, [], self::NOW);
        $this->assertTrue($allowed);
        $this->assertMatchesRegularExpression(
            '/^results_session=([^;]+); Path=\/; Max-Age=28800; HttpOnly; SameSite=Strict$/', $cookie);
        $value = explode(';', substr($cookie, strlen('results_session=')))[0];
        $this->assertSame([true, null], self::check($settings, [], [Session::COOKIE => $value], self::NOW));
        $this->assertSame([false, '401'], self::check($settings, [], [Session::COOKIE => $value . 'x'], self::NOW));
        $this->assertSame([false, '401'], self::check($settings, [], [Session::COOKIE => ['x']], self::NOW));
        // Over HTTPS the cookie is Secure, also behind a trusted balancer.
        [, $secure] = self::check($settings, $basic + ['HTTPS' => 'on'], [], self::NOW);
        $this->assertStringEndsWith('; Secure', $secure);
        [, $balanced] = self::check($settings, ['REMOTE_ADDR' => '10.0.0.5', 'HTTP_X_FORWARDED_PROTO' => 'https']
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
            $this->assertSame([false, '401'], self::check($settings, $wrong, [], self::NOW));
            $this->assertSame([false, '401'], self::check($settings, ['REMOTE_ADDR' => '10.0.0.5'], [], self::NOW));
        } finally {
            ini_set('error_log', (string)$previous);
        }
        $lines = file($log, FILE_IGNORE_NEW_LINES);
        $this->assertCount(1, $lines);
        $this->assertStringEndsWith('results: failed login as "o\\001p" from 203.0.113.9', $lines[0]);
    }

    public function testFailedLoginsPastTheLimitAre429WhateverCookieComes(): void
    {
        $settings = $this->settings($this->hash);
        $previous = ini_set('error_log', $this->dir . '/php-errors');
        try {
            $wrong = ['REMOTE_ADDR' => '198.51.100.7', 'HTTP_AUTHORIZATION' => 'Basic ' . base64_encode('op:guess')];
            $right = ['REMOTE_ADDR' => '198.51.100.7', 'HTTP_AUTHORIZATION' => 'Basic '
                . base64_encode('op:secret password')];
            for ($n = 0; $n < 20; ++$n) {
                $this->assertSame([false, '401'], self::check($settings, $wrong, [Session::COOKIE => 'x'],
                    self::NOW + $n), "failure $n");
            }
            // Even the right password waits: a guesser cannot tell it found it.
            $this->assertSame([false, '429'], self::check($settings, $right, [Session::COOKIE => 'x'], self::NOW + 30));
            $this->assertSame([false, '429'], self::check($settings, $wrong, [], self::NOW + 30));
            // Another client is not held back; a valid session needs no password.
            $this->assertTrue(self::check($settings, ['REMOTE_ADDR' => '198.51.100.8'] + $right, [])[0]);
            $session = Session::issue($settings, 'op', self::NOW + 30);
            $this->assertSame([true, null], self::check($settings, $wrong, [Session::COOKIE => $session],
                self::NOW + 30));
            // An hour after the first failure one more try is let through.
            $this->assertTrue(self::check($settings, $right, [], self::NOW + 3601)[0]);
        } finally {
            ini_set('error_log', (string)$previous);
        }
    }

    /** @return array<string, array{int, ?int, int, int, int}> */
    public static function limitCases(): array
    {
        return [
            'below the limit' => [19, 1000, 20, 1500, 0],
            'at the limit' => [20, 1000, 20, 1500, 3100],
            'the oldest about to go' => [25, 1000, 20, 4599, 1],
            'no limit' => [500, 1000, 0, 1500, 0],
            'no failures' => [0, null, 20, 1500, 0],
        ];
    }

    /** @dataProvider limitCases */
    public function testTheLimitsRule(int $failures, ?int $oldest, int $limit, int $now, int $wait): void
    {
        $this->assertSame($wait, LoginLimit::refusedFor($failures, $oldest, $limit, $now));
    }
}
