<?php
// The per-second rate of a test as an SVG line chart drawn on the server:
// one point per interval, and a red mark with the count above every
// interval that lost datagrams.
declare(strict_types=1);

namespace Results;

final class Chart
{
    private const WIDTH = 760;
    private const HEIGHT = 260;
    private const LEFT = 88;
    private const RIGHT = 16;
    private const TOP = 24;
    private const BOTTOM = 36;

    /** @param list<array<string, int|float>> $intervals */
    public static function rate(array $intervals): string
    {
        $w = self::WIDTH - self::LEFT - self::RIGHT;
        $h = self::HEIGHT - self::TOP - self::BOTTOM;
        $svg = sprintf('<svg xmlns="http://www.w3.org/2000/svg" class="rate-chart" width="%d" height="%d" '
            . 'viewBox="0 0 %d %d" role="img" aria-label="Rate per interval">',
            self::WIDTH, self::HEIGHT, self::WIDTH, self::HEIGHT);
        $svg .= sprintf('<rect x="%d" y="%d" width="%d" height="%d" fill="#fff" stroke="#bbb"/>',
            self::LEFT, self::TOP, $w, $h);
        if ($intervals === []) {
            return $svg . sprintf('<text x="%d" y="%d">no intervals</text></svg>', self::LEFT + 8, self::TOP + 20);
        }

        $endTime = max(array_map(fn ($i) => (float)$i['end'], $intervals));
        $topRate = self::niceCeiling(max(array_map(fn ($i) => (float)$i['bits_per_second'], $intervals)));
        $x = fn (float $t): float => self::LEFT + ($endTime > 0 ? $t / $endTime : 0) * $w;
        $y = fn (float $r): float => self::TOP + $h - ($topRate > 0 ? $r / $topRate : 0) * $h;

        // Axes: five rate lines and the time at both ends.
        for ($k = 0; $k <= 4; ++$k) {
            $rate = $topRate * $k / 4;
            $svg .= sprintf('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#eee"/>',
                self::LEFT, self::LEFT + $w, $y($rate), $y($rate));
            $svg .= sprintf('<text x="%d" y="%.1f" text-anchor="end">%s</text>',
                self::LEFT - 6, $y($rate) + 4, Html::e(sprintf('%.4g Mbit/s', $rate / 1e6)));
        }
        $svg .= sprintf('<text x="%d" y="%d">0 s</text>', self::LEFT, self::HEIGHT - 12);
        $svg .= sprintf('<text x="%d" y="%d" text-anchor="end">%s s</text>',
            self::LEFT + $w, self::HEIGHT - 12, Html::e(Html::seconds($endTime)));

        // Each interval is drawn at its middle.
        $points = [];
        foreach ($intervals as $i) {
            $points[] = sprintf('%.1f,%.1f', $x(((float)$i['start'] + (float)$i['end']) / 2),
                $y((float)$i['bits_per_second']));
        }
        $svg .= '<polyline class="rate" fill="none" stroke="#1a7f37" stroke-width="2" points="'
            . implode(' ', $points) . '"/>';
        foreach ($intervals as $n => $i) {
            [$px, $py] = explode(',', $points[$n]);
            $lost = (int)$i['lost'];
            if ($lost > 0) {
                $svg .= sprintf('<circle class="point loss" cx="%s" cy="%s" r="5" fill="#d00"><title>%s</title></circle>',
                    $px, $py, Html::e(sprintf('%s-%s s: %d lost of %d', Html::seconds((float)$i['start']),
                        Html::seconds((float)$i['end']), $lost, (int)$i['total'])));
                $svg .= sprintf('<text class="lost" x="%s" y="%.1f" text-anchor="middle" fill="#d00">%d</text>',
                    $px, (float)$py - 9, $lost);
            } else {
                $svg .= sprintf('<circle class="point" cx="%s" cy="%s" r="3" fill="#1a7f37"/>', $px, $py);
            }
        }
        return $svg . '</svg>';
    }

    // 1, 2 or 5 times a power of ten, at least the value.
    private static function niceCeiling(float $value): float
    {
        if ($value <= 0) {
            return 1e6;
        }
        $power = 10 ** floor(log10($value));
        foreach ([1, 2, 5, 10] as $step) {
            if ($value <= $step * $power) {
                return $step * $power;
            }
        }
        return 10 * $power;
    }
}
