<?php
// Everything that becomes HTML passes through here: one escape, one page
// frame with its security headers, and the number formats of the pages.
declare(strict_types=1);

namespace Results;

final class Html
{
    private const STYLE = <<<'CSS'
body { font: 14px/1.4 "DejaVu Sans", sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .6em; }
h2 { font-size: 1.15em; margin: 1.2em 0 .4em; }
table { border-collapse: collapse; }
th, td { padding: .25em .7em; border-bottom: 1px solid #ddd; text-align: right; white-space: nowrap; }
th { background: #f2f2f2; }
td.text, th.text { text-align: left; }
tr.loss td.loss { color: #c00; font-weight: bold; }
form.filter { margin: 0 0 1em; display: flex; gap: .8em; align-items: end; flex-wrap: wrap; }
form.filter label { display: flex; flex-direction: column; font-size: .85em; }
nav { margin: 1em 0; display: flex; gap: 1.5em; }
pre { background: #f7f7f7; border: 1px solid #ddd; padding: .6em; overflow-x: auto; }
dl { display: grid; grid-template-columns: max-content auto; gap: .2em 1em; }
dt { font-weight: bold; }
dd { margin: 0; }
svg text { font: 11px "DejaVu Sans", sans-serif; }
.note { color: #666; }
p.verified { color: #1a7f37; font-weight: bold; }
p.unverified { color: #b45309; font-weight: bold; }
CSS;

    /**
     * The one escape for text and attribute values. Bytes that are not
     * UTF-8 and control characters show as U+FFFD.
     */
    public static function e(string|int|float|null $value): string
    {
        $text = htmlspecialchars((string)$value, ENT_QUOTES | ENT_SUBSTITUTE | ENT_HTML5, 'UTF-8');
        return preg_replace('/[\x00-\x08\x0B\x0C\x0E-\x1F\x7F]/', "\u{FFFD}", $text);
    }

    /**
     * Headers every answer of the pages carries.
     *
     * @return list<array{0: string, 1: string}>
     */
    public static function securityHeaders(): array
    {
        $styleHash = base64_encode(hash('sha256', self::STYLE, true));
        return [
            ['Content-Security-Policy', "default-src 'none'; style-src 'sha256-$styleHash'; img-src 'self'; "
                . "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"],
            ['X-Content-Type-Options', 'nosniff'],
            ['Referrer-Policy', 'no-referrer'],
            ['Cache-Control', 'no-store'],
        ];
    }

    /**
     * A whole page: templates/NAME.php with `$vars` inside the frame
     * of templates/layout.php.
     *
     * @param array<string, mixed> $vars
     */
    public static function page(string $title, string $template, array $vars, int $status = 200): Response
    {
        $body = self::render($template, $vars);
        return new Response($status, array_merge(self::securityHeaders(),
            [['Content-Type', 'text/html; charset=utf-8']]),
            self::render('layout', ['title' => $title, 'style' => self::STYLE, 'body' => $body]));
    }

    /**
     * A template's text. Templates see `$vars` as variables and `$e`, the
     * escape; whatever they print unescaped is HTML made here or by Chart.
     *
     * @param array<string, mixed> $vars
     */
    public static function render(string $template, array $vars): string
    {
        $file = __DIR__ . '/../templates/' . $template . '.php';
        ob_start();
        try {
            (static function (string $__file, array $__vars): void {
                extract($__vars, EXTR_SKIP);
                $e = [Html::class, 'e'];
                require $__file;
            })($file, $vars);
            return (string)ob_get_clean();
        } catch (\Throwable $error) {
            ob_end_clean();
            throw $error;
        }
    }

    /** A short error page. */
    public static function error(int $status, string $message): Response
    {
        return self::page("Error $status", 'error', ['status' => $status, 'message' => $message], $status);
    }

    public static function rate(?float $bitsPerSecond): string
    {
        return $bitsPerSecond === null ? '' : sprintf('%.2f Mbit/s', $bitsPerSecond / 1e6);
    }

    /** @param array<string, int|float>|null $interval */
    public static function lossPercent(?array $interval): string
    {
        if ($interval === null || $interval['total'] <= 0) {
            return '';
        }
        return sprintf('%.3g %%', 100.0 * $interval['lost'] / $interval['total']);
    }

    public static function seconds(float $value): string
    {
        return rtrim(rtrim(sprintf('%.4f', $value), '0'), '.');
    }

    /** A UTC arrival as the pages show it: date and time to the second. */
    public static function time(string $arrival): string
    {
        return str_replace('T', ' ', substr($arrival, 0, 19)) . ' UTC';
    }
}
