<?php
// The one entry point: nginx sends every request of the service here, and
// PHP's built-in server uses it as its router. The paths are in
// lib/routes.php.
declare(strict_types=1);

require __DIR__ . '/../lib/service.php';

Results\App::run();
return true;
