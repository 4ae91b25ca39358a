<?php
// The request's path as nginx limits it: nginx keys its limits on the
// decoded path with "//", "/./" and "/../" merged away, and PHP must
// route on that very path. A path that is not already in that form (a
// percent sign, a doubled slash, a "." or ".." segment, no leading slash)
// could be routed one way and limited another, so it is refused. Pure.
declare(strict_types=1);

namespace Results;

final class Path
{
    /** The path of a request target when it is its own normal form; null otherwise. */
    public static function normal(string $target): ?string
    {
        $path = explode('?', $target, 2)[0];
        if (!str_starts_with($path, '/') || str_contains($path, '//') || str_contains($path, '%')
                || str_contains($path, '#') || preg_match('#/\.\.?(/|$)#', $path) === 1
                || preg_match('/[\x00-\x20\x7F]/', $path) === 1) {
            return null;
        }
        return $path;
    }
}
