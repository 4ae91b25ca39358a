<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Settings;

final class SettingsTest extends TestCase
{
    public function testTheDefaultFileHasEveryKeyEmpty(): void
    {
        foreach (Settings::parse(Settings::defaultText()) as $key => $value) {
            $this->assertSame('', $value, $key);
        }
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
