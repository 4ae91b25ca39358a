<?php
/**
 * @var array<string, mixed> $test @var string $verification @var array<string, string> $facts
 * @var string $chart SVG made by Chart @var string $log
 */
use Results\Html;
?>
<p><a href="/results/">All tests</a></p><h1>Test <?= $e($test['id']) ?></h1>
<?php if ($verification !== ''): ?>
<p class="<?= $test['stream'] === null ? 'unverified' : 'verified' ?>"><?= $e($verification) ?></p>
<?php endif ?>
<dl class="summary">
<?php foreach ($facts as $name => $value): ?>
<dt><?= $e($name) ?></dt><dd><?= $e($value) ?></dd>
<?php endforeach ?>
</dl>
<h2>Rate per interval</h2>
<?= $chart ?>

<h2>Intervals</h2>
<table class="intervals"><thead><tr><th>Interval</th><th>Transfer</th><th>Rate</th><th>Jitter</th><th>Lost / total</th><th>Loss</th></tr></thead><tbody>
<?php foreach ($test['intervals'] as $i): ?>
<tr<?= $i['lost'] > 0 ? ' class="loss"' : '' ?>><td><?= $e(Html::seconds($i['start']) . '–' . Html::seconds($i['end'])) ?> s</td><td><?= $e(number_format($i['bytes'])) ?> B</td><td><?= $e(Html::rate($i['bits_per_second'])) ?></td><td><?= $e(sprintf('%.3f ms', $i['jitter_ms'])) ?></td><td class="loss"><?= $e($i['lost'] . ' / ' . $i['total']) ?></td><td class="loss"><?= $e(Html::lossPercent($i)) ?></td></tr>
<?php endforeach ?>
</tbody></table>
<h2>Log</h2><p><a href="/results/<?= $e($test['id']) ?>/log">Download the raw log</a></p>
<pre class="log"><?= $e($log) ?></pre>
