<?php
/** @var Results\Query $query @var list<array<string, mixed>> $tests @var bool $more */
use Results\Html;
?>
<h1>Line test results</h1>
<?= Html::render('filter', ['query' => $query, 'action' => '/results/']) ?>
<p><a href="/results.csv<?= $e($query->queryString(1)) ?>">CSV</a> · <a href="/results.jsonl<?= $e($query->queryString(1)) ?>">JSON lines</a> · <a href="/results/overview<?= $e($query->queryString(1)) ?>">Overview per day</a> · <a href="/results/unreported">Streams never reported</a></p>
<?php if ($tests === []): ?>
<p class="note">No stored tests match.</p>
<?php else: ?>
<table class="tests"><thead><tr><th class="text">Time</th><th class="text">Client address</th><th>Duration</th><th>Mean rate</th><th>Loss</th><th>Jitter</th><th class="text">Verified</th></tr></thead><tbody>
<?php foreach ($tests as $t): $s = $t['summary']; ?>
<tr<?= $s !== null && $s['lost'] > 0 ? ' class="loss"' : '' ?>><td class="text"><a href="/results/<?= $e($t['id']) ?>"><?= $e(Html::time($t['arrival'])) ?></a></td><td class="text"><?= $e($t['client_address']) ?></td>
<?php if ($s === null): ?>
<td colspan="4" class="text note">not a report iperf 2 writes</td>
<?php else: ?>
<td><?= $e(Html::seconds($s['end'] - $s['start'])) ?> s</td><td><?= $e(Html::rate($s['bits_per_second'])) ?></td><td class="loss"><?= $e(Html::lossPercent($s)) ?></td><td><?= $e(sprintf('%.3f ms', $s['jitter_ms'])) ?></td>
<?php endif ?>
<td class="text verified"><?= $t['stream'] === null ? 'no' : $e('yes, ' . $t['stream']['server']) ?></td>
</tr>
<?php endforeach ?>
</tbody></table>
<?php endif ?>
<nav>
<?php if ($query->page > 1): ?><a rel="prev" href="/results/<?= $e($query->queryString($query->page - 1)) ?>">Newer</a><?php endif ?>
<span>Page <?= $e($query->page) ?></span>
<?php if ($more): ?><a rel="next" href="/results/<?= $e($query->queryString($query->page + 1)) ?>">Older</a><?php endif ?>
</nav>
