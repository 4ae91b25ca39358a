<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Text;

final class TextTest extends TestCase
{
    /** @return array<string, array{string, int, string}> */
    public static function texts(): array
    {
        return [
            'plain' => ['duvorada.log', 255, 'duvorada.log'],
            'Latin-1' => ["r\xe9sultat.log", 255, "r\u{FFFD}sultat.log"],
            'NUL' => ["a\0b", 255, "a\u{FFFD}b"],
            'a cut sequence at the end' => ["x\xC3", 255, "x\u{FFFD}"],
            'an overlong encoding' => ["\xC0\xAF", 255, "\u{FFFD}\u{FFFD}"],
            'a surrogate' => ["\xED\xA0\x80", 255, "\u{FFFD}\u{FFFD}\u{FFFD}"],
            'valid UTF-8 kept' => ["Zürich \u{1F600}", 255, "Zürich \u{1F600}"],
            'cut to the bound' => [str_repeat('n', 1000000), 255, str_repeat('n', 255)],
            'never inside a character' => [str_repeat('é', 200), 255, str_repeat('é', 127)],
            'a replacement near the bound' => [str_repeat('a', 253) . "\xff", 255, str_repeat('a', 253)],
        ];
    }

    /** @dataProvider texts */
    public function testStoredTextIsUtf8WithoutNulAndBounded(string $text, int $bytes, string $stored): void
    {
        $clean = Text::clean($text, $bytes);
        $this->assertSame($stored, $clean);
        $this->assertTrue(mb_check_encoding($clean, 'UTF-8'));
        $this->assertLessThanOrEqual($bytes, strlen($clean));
    }
}
