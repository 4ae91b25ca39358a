<?php
// The whole library, and the service's settings from its data directory
// (RESULTS_DATA_DIR from the web server or the environment).
declare(strict_types=1);

namespace Results;

require_once __DIR__ . '/text.php';
require_once __DIR__ . '/settings.php';
require_once __DIR__ . '/privileges.php';
require_once __DIR__ . '/database.php';
require_once __DIR__ . '/iperf_log.php';
require_once __DIR__ . '/stream_record.php';
require_once __DIR__ . '/streams.php';
require_once __DIR__ . '/stream_collector.php';
require_once __DIR__ . '/store.php';
require_once __DIR__ . '/purge.php';
require_once __DIR__ . '/addresses.php';
require_once __DIR__ . '/session.php';
require_once __DIR__ . '/access.php';
require_once __DIR__ . '/query.php';
require_once __DIR__ . '/overview.php';
require_once __DIR__ . '/html.php';
require_once __DIR__ . '/verification.php';
require_once __DIR__ . '/chart.php';
require_once __DIR__ . '/export.php';
require_once __DIR__ . '/login_limit.php';
require_once __DIR__ . '/request.php';
require_once __DIR__ . '/response.php';
require_once __DIR__ . '/path.php';
require_once __DIR__ . '/pages/upload.php';
require_once __DIR__ . '/pages/health.php';
require_once __DIR__ . '/pages/to_list.php';
require_once __DIR__ . '/pages/test_list.php';
require_once __DIR__ . '/pages/overview.php';
require_once __DIR__ . '/pages/test_page.php';
require_once __DIR__ . '/pages/test_log.php';
require_once __DIR__ . '/pages/export.php';
require_once __DIR__ . '/pages/unreported.php';
require_once __DIR__ . '/routes.php';
require_once __DIR__ . '/app.php';

final class Service
{
    /** @param array<string, mixed> $server the request's server variables */
    public static function settings(array $server): Settings
    {
        $dir = $server['RESULTS_DATA_DIR'] ?? getenv('RESULTS_DATA_DIR');
        if (!is_string($dir) || $dir === '' || !is_dir($dir)) {
            throw new \RuntimeException('RESULTS_DATA_DIR is not a directory');
        }
        return Settings::load($dir);
    }
}
