<h1><?= $e("Error $status") ?></h1><p><?= $e($message) ?></p>
