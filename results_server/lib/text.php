<?php
// The one rule for text stored from outside (file name, Content-Type, the
// addresses read from a log): valid UTF-8, no NUL, at most a given number
// of bytes, the same in SQLite and PostgreSQL. Bytes that are not UTF-8
// become U+FFFD; a cut never splits a character. The log itself is kept
// as bytes. Pure.
declare(strict_types=1);

namespace Results;

final class Text
{
    public const FILE_NAME_BYTES = 255;
    public const CONTENT_TYPE_BYTES = 255;
    public const ADDRESS_BYTES = 255;

    public static function clean(string $text, int $maxBytes): string
    {
        if (!mb_check_encoding($text, 'UTF-8')) {
            $previous = mb_substitute_character();
            mb_substitute_character(0xFFFD);
            $text = mb_convert_encoding($text, 'UTF-8', 'UTF-8');
            mb_substitute_character($previous);
        }
        $text = str_replace("\0", "\u{FFFD}", $text);
        if (strlen($text) > $maxBytes) {
            $text = mb_strcut($text, 0, $maxBytes, 'UTF-8');
        }
        return $text;
    }
}
