<?php /** @var Results\Query $query @var string $action @var bool $withVerified (default true) */ ?>
<form class="filter" method="get" action="<?= $e($action) ?>">
<label>Client address (exact, or a prefix ending with *)<input name="address" value="<?= $e($query->address) ?>"></label>
<label>From (UTC date)<input name="from" type="date" value="<?= $e($query->from) ?>"></label>
<label>To (UTC date)<input name="to" type="date" value="<?= $e($query->to) ?>"></label>
<?php if ($withVerified ?? true): ?>
<label>Verified<select name="verified"><?php foreach (['' => 'all', 'yes' => 'yes', 'no' => 'no'] as $value => $name): ?><option value="<?= $e($value) ?>"<?= $query->verified === $value ? ' selected' : '' ?>><?= $e($name) ?></option><?php endforeach ?></select></label>
<?php endif ?>
<button type="submit">Show</button></form>
