<?php /** @var Results\Query $query @var string $action */ ?>
<form class="filter" method="get" action="<?= $e($action) ?>">
<label>Client address (exact, or a prefix ending with *)<input name="address" value="<?= $e($query->address) ?>"></label>
<label>From (UTC date)<input name="from" type="date" value="<?= $e($query->from) ?>"></label>
<label>To (UTC date)<input name="to" type="date" value="<?= $e($query->to) ?>"></label>
<button type="submit">Show</button></form>
