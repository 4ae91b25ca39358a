<?php
declare(strict_types=1);

require __DIR__ . '/../../../results_server/lib/service.php';
