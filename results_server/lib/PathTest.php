<?php
declare(strict_types=1);

use PHPUnit\Framework\TestCase;
use Results\Path;

final class PathTest extends TestCase
{
    /** @return array<string, array{string, ?string}> */
    public static function targets(): array
    {
        return [
            'the upload' => ['/raruzadizuvavavir.php', '/raruzadizuvavavir.php'],
            'a query' => ['/results/?address=10.0.0.*&from=2026-01-01', '/results/'],
            'a query with odd bytes' => ['/results/?a=%2F//./', '/results/'],
            'the health check hiding a path' => ['//healthz|/results/', null],
            'a doubled slash inside' => ['/results//overview', null],
            'a dot segment' => ['/./raruzadizuvavavir.php', null],
            'a dot-dot segment' => ['/x/../raruzadizuvavavir.php', null],
            'a dot at the end' => ['/results/.', null],
            'a dot-dot at the end' => ['/results/..', null],
            'an encoded slash' => ['/results%2F', null],
            'an encoded letter' => ['/results/%31', null],
            'no leading slash' => ['raruzadizuvavavir.php', null],
            'an absolute URL' => ['http://example.net/results/', null],
            'a space' => ['/results/ x', null],
            'a NUL' => ["/results/\0", null],
            'dots inside a name' => ['/results.csv', '/results.csv'],
            'three dots' => ['/.../x', '/.../x'],
        ];
    }

    /** @dataProvider targets */
    public function testOnlyAPathInItsNormalFormIsTaken(string $target, ?string $path): void
    {
        $this->assertSame($path, Path::normal($target));
    }
}
