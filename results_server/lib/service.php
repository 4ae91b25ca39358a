<?php
// What every front script starts with: the library, the data directory
// (RESULTS_DATA_DIR from the web server or the environment), the settings
// and the login check of the pages.
declare(strict_types=1);

namespace Results;

require_once __DIR__ . '/settings.php';
require_once __DIR__ . '/database.php';
require_once __DIR__ . '/iperf_log.php';
require_once __DIR__ . '/store.php';
require_once __DIR__ . '/access.php';
require_once __DIR__ . '/query.php';
require_once __DIR__ . '/html.php';
require_once __DIR__ . '/chart.php';

final class Service
{
    public static function settings(): Settings
    {
        $dir = $_SERVER['RESULTS_DATA_DIR'] ?? getenv('RESULTS_DATA_DIR');
        if (!is_string($dir) || $dir === '' || !is_dir($dir)) {
            throw new \RuntimeException('RESULTS_DATA_DIR is not a directory');
        }
        return Settings::load($dir);
    }

    /**
     * Runs a page: settings, login, then `$page`. A missing login answers
     * 401 alone; a failure inside answers 500 without details.
     *
     * @param callable(Settings): void $page
     */
    public static function page(callable $page): void
    {
        try {
            $settings = self::settings();
        } catch (\Throwable $e) {
            error_log('results: ' . $e->getMessage());
            Access::refuse();
            return;
        }
        if (!Access::loggedIn($settings, $_SERVER)) {
            Access::refuse();
            return;
        }
        try {
            $page($settings);
        } catch (BadQuery $e) {
            Html::error(400, $e->getMessage());
        } catch (\Throwable $e) {
            error_log('results: ' . $e->getMessage());
            if (!headers_sent()) {
                Html::error(500, 'The results could not be read.');
            }
        }
    }

    /** The test id in a path "/results/<id>" or "/results/<id>/log", or null. */
    public static function pathId(): ?int
    {
        $path = (string)parse_url((string)($_SERVER['REQUEST_URI'] ?? ''), PHP_URL_PATH);
        if (preg_match('#^/results/([1-9][0-9]{0,17})(?:/log)?$#', $path, $m) !== 1) {
            return null;
        }
        return (int)$m[1];
    }
}
