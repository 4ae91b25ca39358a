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

    /**
     * Values per day as an SVG chart: bars for one series, lines (with a
     * legend) for several; a null value draws nothing for its day.
     *
     * @param list<string> $days
     * @param array<string, array{colour: string, values: list<?float>}> $series by name
     * @param callable(float): string $format the axis's labels
     */
    public static function perDay(string $label, array $days, array $series, bool $bars, callable $format,
        ?float $top = null): string
    {
        $w = self::WIDTH - self::LEFT - self::RIGHT;
        $h = self::HEIGHT - self::TOP - self::BOTTOM;
        $svg = sprintf('<svg xmlns="http://www.w3.org/2000/svg" class="day-chart" width="%d" height="%d" '
            . 'viewBox="0 0 %d %d" role="img" aria-label="%s">', self::WIDTH, self::HEIGHT, self::WIDTH,
            self::HEIGHT, Html::e($label));
        $svg .= sprintf('<rect x="%d" y="%d" width="%d" height="%d" fill="#fff" stroke="#bbb"/>',
            self::LEFT, self::TOP, $w, $h);
        $all = array_filter(array_merge(...array_values(array_map(fn ($s) => $s['values'], $series))),
            fn ($v) => $v !== null);
        $top ??= self::niceCeiling($all === [] ? 0.0 : max($all));
        $slot = $w / max(1, count($days));
        $x = fn (int $i): float => self::LEFT + ($i + 0.5) * $slot;
        $y = fn (float $v): float => self::TOP + $h - ($top > 0 ? $v / $top : 0) * $h;
        for ($k = 0; $k <= 4; ++$k) {
            $value = $top * $k / 4;
            $svg .= sprintf('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#eee"/>',
                self::LEFT, self::LEFT + $w, $y($value), $y($value));
            $svg .= sprintf('<text x="%d" y="%.1f" text-anchor="end">%s</text>',
                self::LEFT - 6, $y($value) + 4, Html::e($format($value)));
        }
        // The first and last day, and a few between.
        $every = max(1, (int)ceil(count($days) / 8));
        foreach ($days as $i => $day) {
            $last = count($days) - 1;
            if (($i % $every === 0 && $last - $i >= $every / 2) || $i === $last) {
                $svg .= sprintf('<text x="%.1f" y="%d" text-anchor="middle">%s</text>', $x($i),
                    self::HEIGHT - 12, Html::e(substr($day, 5)));
            }
        }
        $legend = self::LEFT;
        foreach ($series as $name => $s) {
            if ($bars) {
                foreach ($s['values'] as $i => $v) {
                    if ($v !== null && $v > 0) {
                        $svg .= sprintf('<rect class="bar" x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s">'
                            . '<title>%s</title></rect>', $x($i) - $slot * 0.35, $y($v), $slot * 0.7,
                            self::TOP + $h - $y($v), $s['colour'], Html::e($days[$i] . ': ' . $format($v)));
                    }
                }
                continue;
            }
            $run = [];
            $flush = function () use (&$run, &$svg, $s): void {
                if (count($run) > 1) {
                    $svg .= '<polyline fill="none" stroke="' . $s['colour'] . '" stroke-width="2" points="'
                        . implode(' ', $run) . '"/>';
                }
                $run = [];
            };
            foreach ($s['values'] as $i => $v) {
                if ($v === null) {
                    $flush();
                    continue;
                }
                $run[] = sprintf('%.1f,%.1f', $x($i), $y($v));
                $svg .= sprintf('<circle class="point" cx="%.1f" cy="%.1f" r="3" fill="%s"><title>%s</title></circle>',
                    $x($i), $y($v), $s['colour'], Html::e($days[$i] . ' ' . $name . ': ' . $format($v)));
            }
            $flush();
            $svg .= sprintf('<rect x="%d" y="8" width="10" height="10" fill="%s"/><text x="%d" y="17">%s</text>',
                $legend, $s['colour'], $legend + 14, Html::e($name));
            $legend += 24 + 7 * strlen($name);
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
