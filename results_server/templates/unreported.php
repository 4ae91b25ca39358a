<?php
/**
 * @var Results\Query $query @var list<array<string, int|string>> $streams @var bool $more
 * @var int $after seconds @var bool $servers whether test servers are configured
 */
use Results\Html;
?>
<p><a href="/results/">All tests</a></p>
<h1>Streams never reported</h1>
<p class="note">Streams the test servers sent that ended over <?= $e($after) ?> s ago with no upload from their address.</p>
<?= Html::render('filter', ['query' => $query, 'action' => '/results/unreported', 'withVerified' => false]) ?>
<?php if (!$servers): ?>
<p class="note">No test servers are configured (test_servers): no streams are collected.</p>
<?php endif ?>
<?php if ($streams === []): ?>
<p class="note">No streams without an upload match.</p>
<?php else: ?>
<table class="streams"><thead><tr><th class="text">Started</th><th class="text">Client address</th><th class="text">Network</th><th class="text">Server</th><th>Rate sent</th><th>Seconds</th><th class="text">End</th><th>Datagrams sent</th></tr></thead><tbody>
<?php foreach ($streams as $s): ?>
<tr class="stream"><td class="text"><?= $e(Html::time((string)$s['started'])) ?></td><td class="text client"><?= $e($s['client']) ?></td><td class="text"><?= $e($s['network']) ?></td><td class="text"><?= $e($s['server'] . ' #' . $s['id']) ?></td><td><?= $e(Html::rate((float)$s['rate_bps'])) ?></td><td><?= $e($s['seconds']) ?></td><td class="text"><?= $e($s['end']) ?></td><td><?= $e(isset($s['datagrams_sent']) ? number_format((int)$s['datagrams_sent']) : '') ?></td></tr>
<?php endforeach ?>
</tbody></table>
<?php endif ?>
<nav>
<?php if ($query->page > 1): ?><a rel="prev" href="/results/unreported<?= $e($query->queryString($query->page - 1)) ?>">Newer</a><?php endif ?>
<span>Page <?= $e($query->page) ?></span>
<?php if ($more): ?><a rel="next" href="/results/unreported<?= $e($query->queryString($query->page + 1)) ?>">Older</a><?php endif ?>
</nav>
