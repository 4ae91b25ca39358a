<?php /** @var string $title @var string $style @var string $body */ ?>
<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title><?= $e($title) ?></title>
<style><?= $style ?></style></head>
<body>
<?= $body ?>

</body></html>
