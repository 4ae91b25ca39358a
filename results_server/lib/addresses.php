<?php
// Addresses compared as addresses, not as text: lists of addresses and
// prefixes ("10.0.0.0/8", "2001:db8::/32") and the hops of a forwarded
// header ("[2001:db8::1]:443", "203.0.113.5:8080"). Pure.
declare(strict_types=1);

namespace Results;

final class Addresses
{
    /**
     * The entries of a comma-separated list as packed prefixes; entries
     * that are not an address or prefix are left out and returned apart.
     *
     * @return array{0: list<array{0: string, 1: int}>, 1: list<string>} the prefixes and the bad entries
     */
    public static function parseList(string $list): array
    {
        $prefixes = [];
        $bad = [];
        foreach (explode(',', $list) as $entry) {
            $entry = trim($entry);
            if ($entry === '') {
                continue;
            }
            [$address, $length] = str_contains($entry, '/') ? explode('/', $entry, 2) : [$entry, null];
            $packed = self::pack($address);
            $bits = $packed === null ? 0 : strlen($packed) * 8;
            if ($packed === null || ($length !== null && (preg_match('/^\d{1,3}$/', $length) !== 1
                    || (int)$length > $bits))) {
                $bad[] = $entry;
                continue;
            }
            $prefixes[] = [$packed, $length === null ? $bits : (int)$length];
        }
        return [$prefixes, $bad];
    }

    /** @param list<array{0: string, 1: int}> $prefixes */
    public static function contains(array $prefixes, string $address): bool
    {
        $packed = self::pack($address);
        if ($packed === null) {
            return false;
        }
        foreach ($prefixes as [$prefix, $bits]) {
            if (strlen($prefix) !== strlen($packed)) {
                continue;
            }
            $whole = intdiv($bits, 8);
            if (substr($packed, 0, $whole) !== substr($prefix, 0, $whole)) {
                continue;
            }
            $rest = $bits % 8;
            $mask = (0xff << (8 - $rest)) & 0xff;
            if ($rest === 0 || (ord($packed[$whole]) & $mask) === (ord($prefix[$whole]) & $mask)) {
                return true;
            }
        }
        return false;
    }

    /**
     * A forwarded hop as an address in its usual spelling: brackets and a
     * port taken off; null when it is no address.
     */
    public static function hop(string $hop): ?string
    {
        $hop = trim($hop);
        if (preg_match('/^\[([0-9A-Fa-f:.]+)\](?::\d{1,5})?$/', $hop, $m) === 1) {
            $hop = $m[1];
        } elseif (preg_match('/^([0-9.]+):\d{1,5}$/', $hop, $m) === 1) {
            $hop = $m[1];
        }
        $packed = self::pack($hop);
        return $packed === null ? null : inet_ntop($packed);
    }

    /** The address's bytes (an IPv4-mapped IPv6 address as IPv4), or null. */
    private static function pack(string $address): ?string
    {
        if (filter_var($address, FILTER_VALIDATE_IP) === false) {
            return null;
        }
        $packed = inet_pton($address);
        if ($packed === false) {
            return null;
        }
        if (strlen($packed) === 16 && str_starts_with($packed, str_repeat("\0", 10) . "\xff\xff")) {
            return substr($packed, 12);
        }
        return $packed;
    }
}
