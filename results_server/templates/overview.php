<?php
/**
 * @var Results\Query $query as asked @var Results\Query $range the days shown
 * @var list<array<string, mixed>> $days @var array<string, string> $charts SVG made by Chart
 */
use Results\Html;
?>
<p><a href="/results/<?= $e($query->queryString(1)) ?>">The tests</a></p>
<h1>Overview <?= $e($range->from) ?> to <?= $e($range->to) ?><?= $range->address !== '' ? ', ' . $e($range->address) : '' ?></h1>
<?= Html::render('filter', ['query' => $query, 'action' => '/results/overview']) ?>
<?php foreach ($charts as $title => $chart): ?>
<h2><?= $e($title) ?></h2>
<?= $chart ?>

<?php endforeach ?>
<h2>Per day</h2>
<table class="days"><thead><tr><th class="text">Day (UTC)</th><th>Tests</th><th>Median rate</th><th>10th percentile</th><th>Lost datagrams</th></tr></thead><tbody>
<?php foreach ($days as $d): ?>
<tr class="day"><td class="text"><?= $e($d['day']) ?></td><td class="tests"><?= $e($d['tests']) ?></td><td class="median" data-value="<?= $e($d['median']) ?>"><?= $e(Html::rate($d['median'])) ?></td><td class="p10" data-value="<?= $e($d['p10']) ?>"><?= $e(Html::rate($d['p10'])) ?></td><td class="lossy" data-lossy="<?= $e($d['lossy']) ?>" data-rated="<?= $e($d['rated']) ?>"><?= $d['rated'] > 0 ? $e(sprintf('%d of %d (%.1f %%)', $d['lossy'], $d['rated'], 100.0 * $d['lossy'] / $d['rated'])) : '' ?></td></tr>
<?php endforeach ?>
</tbody></table>
